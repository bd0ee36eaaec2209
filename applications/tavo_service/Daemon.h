#pragma once

#include <string>

// Detaches the service from the command that started it (--daemon), once its configuration
// has been read and checked: a start failure up to then still reaches standard error and the
// command's exit code, and one after it goes to the log.
//
// Forks; the parent exits with 0 once the child runs in a session of its own with its
// standard streams on /dev/null, its working directory "/" and, when pidFile is not empty,
// its own process id in that file (see writePidFile). umask 027 is set unless the command line
// gave one. Must be called while the process has only one thread, and before the log file is
// opened.
void detachFromTerminal(const std::string& pidFile, bool umaskGiven);

// Writes the process id into the file (an absolute path, so that it is the file the command
// named whatever the working directory is by now), to be removed when the process exits.
// Called only once the start can no longer fail for want of its ports, so that a second
// start leaves the pid file of the service that runs alone. Throws
// Poco::CreateFileException when the file cannot be written.
void writePidFile(const std::string& pidFile);
