/*
 * Forks the service into the background and lets the command's exit code tell whether that worked.
 * A pipe joins the two processes: the child writes one byte after becomeDaemon has succeeded, and
 * the parent waits for it. If the child exits earlier, the pipe closes without a byte and the
 * parent exits with 70.
 */
#include "Daemon.h"

#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace
{
void redirectToNull(int descriptor)
{
    const int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, descriptor) < 0)
        throw Poco::SystemException("cannot attach the standard streams to /dev/null");
    close(null);
}

// The child's side: everything that must hold before the parent reports success.
void becomeDaemon(const std::string& pidFile, bool umaskGiven)
{
    // setsid fails for a process group leader, which a freshly forked child is not.
    if (setsid() < 0)
        throw Poco::SystemException("cannot start a session of its own");
    // Set before the pid file is created, so a new one gets at most mode 0640 (0666 without 027).
    if (!umaskGiven)
        umask(027);
    if (chdir("/") != 0)
        throw Poco::SystemException("cannot change to the root directory");
    if (!pidFile.empty())
        writePidFile(pidFile);
    // Comes last, so that an error from the steps above can still be shown on the terminal.
    for (int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        redirectToNull(descriptor);
}
}  // namespace

void detachFromTerminal(const std::string& pidFile, bool umaskGiven)
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    int ready[2];
    if (pipe(ready) != 0)
        throw Poco::SystemException("cannot detach from the terminal");
    const pid_t child = fork();
    if (child < 0)
        throw Poco::SystemException("cannot detach from the terminal");
    if (child > 0)
    {
        // The parent reports success only once the child has taken over; _exit leaves what
        // is registered for deletion at exit to the child.
        close(ready[1]);
        char byte = 0;
        // The read ends without a byte only when no write end is left open, so the parent must
        // have closed its own first.
        const bool detached = read(ready[0], &byte, 1) == 1;
        _exit(detached ? 0 : 70);
    }
    close(ready[0]);
    try
    {
        becomeDaemon(pidFile, umaskGiven);
    }
    catch (const Poco::Exception& exc)
    {
        std::cerr << exc.displayText() << std::endl;
        _exit(70);
    }
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1)
        _exit(70);
    close(ready[1]);
}

void writePidFile(const std::string& pidFile)
{
    std::ofstream out(pidFile, std::ios::trunc);
    out << getpid() << std::endl;
    // std::endl has flushed the stream, so a failed write shows here, before the file is
    // registered for deletion.
    if (!out)
        throw Poco::CreateFileException("cannot write the process id", pidFile);
    Poco::TemporaryFile::registerForDeletion(pidFile);
}
