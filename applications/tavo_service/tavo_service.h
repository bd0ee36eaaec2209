#pragma once

#include <Poco/Util/ServerApplication.h>

#include <memory>
#include <string>
#include <vector>

#include "ServiceSettings.h"
#include "log/ServiceLog.h"

// The service process: reads the configuration into the settings records it owns for the life
// of the process, sets up logging, runs one or two HTTP(S) servers until a termination signal
// and stops them. Runs in the foreground (or with POCO's --daemon); a start or run failure
// ends it with exit code 70.
class tavo_service : public Poco::Util::ServerApplication
{
public:
    tavo_service();
    ~tavo_service() override;

    // ServerApplication::run, with POCO's configuration-error code mapped to 70 like every
    // other start failure. "--daemon" is taken here: the process detaches only once its
    // configuration has been read and checked (see detachFromTerminal). Returns only once
    // every line logged is written.
    int run(int argc, char** argv);
    using Poco::Util::ServerApplication::run;

protected:
    void initialize(Poco::Util::Application& self) override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    int main(const std::vector<std::string>& args) override;
    void handleOption(const std::string& name, const std::string& value) override;

private:
    void handleHelp(const std::string& name, const std::string& value);
    void displayHelp();
    // loadConfiguration, without the UTF-8 byte-order mark the file may begin with (noted in
    // fileWarnings).
    void loadConfigurationFile(const Poco::Path& file);
    // Fills the settings and checks the web root and the log directories; a failure throws,
    // with the configuration's warnings written to standard error first.
    void readAndCheckSettings(const Poco::Path& executable,
                              const std::vector<Poco::Path>& configurationFiles);
    bool wantsConsoleCopy() const;
    void setUpLogging();
    void logBanner();
    // Sizes the MongoDB client pool after service.max-threads and starts its monitoring.
    void openMongoPool();
    // Binds the listening sockets (and makes the TLS context they need) unless that was done;
    // a port in use throws.
    void bindPorts();
    void serve();

    // The listening sockets and what they need, from bindPorts until the servers have stopped.
    struct Listeners;

    bool helpRequested = false;
    bool detachRequested = false;
    bool umaskGiven = false;
    // Absolute, made so against the working directory the command was started in.
    std::string pidFile;
    ServiceSettings settings;
    // What the start tells the operator about the configuration files themselves.
    std::vector<std::string> fileWarnings;
    std::unique_ptr<Listeners> listeners;
    ServiceLog serviceLog;
};
