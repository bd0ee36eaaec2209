#pragma once

#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <memory>
#include <string>
#include <vector>

namespace Testing
{

// Runs one of the Python stand-in servers of testing/ as a child process for the length of a
// test. The stand-in is started with "--port 0", picks a free port on 127.0.0.1 and announces
// it on its first line of standard output ("listening on 127.0.0.1:<port>"); the constructor
// waits for that line. The destructor stops the process and waits for it, so a stand-in never
// outlives the test that started it.
class StandInProcess
{
public:
    // script: a file name below testing/ ("mongo_standin.py"); args follow "--port 0".
    explicit StandInProcess(const std::string& script, const std::vector<std::string>& args = {});
    ~StandInProcess();

    StandInProcess(const StandInProcess&) = delete;
    StandInProcess& operator=(const StandInProcess&) = delete;

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1"; }

    // Stops the process (SIGTERM, then waits); port() stays valid so that restart() can reuse it.
    void stop();
    bool running() const { return handle_ != nullptr; }
    // Starts the same script again on the port it had before (for tests of reconnection).
    void restart();

    // The repository root, from TAVO_SOURCE_DIR (set by ctest) or the compiled-in default.
    static std::string sourceDir();
    static std::string python();

private:
    void launch(const std::string& portText);

    std::string script_;
    std::vector<std::string> args_;
    int port_ = 0;
    std::unique_ptr<Poco::ProcessHandle> handle_;
};

}  // namespace Testing
