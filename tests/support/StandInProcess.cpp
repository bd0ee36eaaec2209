/*
 * Starts a Python script, learns its port from its standard output, and stops or restarts it.
 * Constructor and restart() share launch(), which blocks until the port is announced; handle_ is
 * set exactly while a child is held, and port_ outlives it.
 */
#include "tests/support/StandInProcess.h"

#include <Poco/Exception.h>
#include <Poco/NumberParser.h>
#include <Poco/PipeStream.h>
#include <Poco/String.h>

#include <cstdlib>
#include <istream>

namespace Testing
{

namespace
{
const std::string kAnnouncement = "listening on 127.0.0.1:";
}

StandInProcess::StandInProcess(const std::string& script, const std::vector<std::string>& args)
    : script_(script), args_(args)
{
    // Port "0" lets the system choose a free port; restart() passes the remembered number instead.
    launch("0");
}

StandInProcess::~StandInProcess()
{
    stop();
}

std::string StandInProcess::sourceDir()
{
    const char* dir = std::getenv("TAVO_SOURCE_DIR");
    return dir ? dir : TAVO_DEFAULT_SOURCE_DIR;
}

std::string StandInProcess::python()
{
    const char* python = std::getenv("TAVO_PYTHON");
    return python ? python : "/usr/bin/python3";
}

void StandInProcess::launch(const std::string& portText)
{
    std::vector<std::string> arguments{sourceDir() + "/testing/" + script_, "--port", portText};
    arguments.insert(arguments.end(), args_.begin(), args_.end());
    Poco::Pipe outPipe;
    handle_ = std::make_unique<Poco::ProcessHandle>(
        Poco::Process::launch(python(), arguments, nullptr, &outPipe, nullptr));
    Poco::PipeInputStream out(outPipe);
    std::string line;
    while (std::getline(out, line))
    {
        if (line.rfind(kAnnouncement, 0) == 0)
        {
            port_ = Poco::NumberParser::parse(Poco::trim(line.substr(kAnnouncement.size())));
            return;
        }
    }
    // A throw from the constructor skips the destructor, so the child is stopped here.
    stop();
    throw Poco::RuntimeException("stand-in did not announce its port", script_);
}

void StandInProcess::stop()
{
    // Makes a second stop() harmless, such as the destructor's after an explicit one.
    if (!handle_)
        return;
    try
    {
        Poco::Process::requestTermination(handle_->id());
        handle_->wait();
    }
    catch (const Poco::Exception&)
    {
        // Already gone.
    }
    handle_.reset();
}

void StandInProcess::restart()
{
    stop();
    launch(std::to_string(port_));
}

}  // namespace Testing
