#include "tavo_service.h"

#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/KeyConsoleHandler.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/Utility.h>
#include <Poco/Util/HelpFormatter.h>
#include <Poco/Util/Option.h>
#include <Poco/Util/OptionCallback.h>
#include <Poco/Util/OptionSet.h>
#include <openssl/ssl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "Daemon.h"
#include "ErrorHandler.h"
#include "HTTPRequestHandlerFactory.h"
#include "StartupChecks.h"
#include "StartupIndexes.h"
#include "TerminationSignals.h"
#include "VersionConnector.h"
#include "connectors/MemoryRelease.h"
#include "connectors/StudyDatabaseLease.h"
#include "datamodel/AuditLog.h"
#include "http/RequestMemory.h"
#include "http/ServiceServer.h"
#include "log/EscapingChannel.h"
#include "log/LogText.h"
#include "mongo/ClientPool.h"

namespace
{
// Anonymous and unencrypted suites are named out explicitly, so that the server never offers
// them whatever the host's OpenSSL policy is.
const char* const kCipherList =
    "ALL:!ADH:!LOW:!EXP:!MD5:!CAMELLIA:!SEED:!DHE:!aNULL:!eNULL:@STRENGTH";
const int kListenBacklog = 64;
// An idle keep-alive connection gets this long for its next request: a worker thread serves
// one connection at a time, so silent clients must not hold one for long (nor do they for
// longer than service.receive-timeout for a request head).
const Poco::Timespan kKeepAliveTimeout(5, 0);

// POCO's TLS library, initialised once for the process's servers and the connectors they run,
// and ended only after the servers have stopped.
class TlsLibrary
{
public:
    TlsLibrary() { Poco::Net::initializeSSL(); }
    ~TlsLibrary() { Poco::Net::uninitializeSSL(); }
    TlsLibrary(const TlsLibrary&) = delete;
    TlsLibrary& operator=(const TlsLibrary&) = delete;
};

// Loads one TLS file into the server's context; a failure names the key that gave the file.
void loadTlsFile(const std::string& key, const std::string& file,
                 const std::function<int(const char*)>& load)
{
    Poco::Net::Utility::clearErrorStack();
    if (load(file.c_str()) == 1)
        return;
    throw Poco::Net::SSLContextException(Poco::format("%s: %s cannot be used: %s", key,
                                                      escapeControlCharacters(file),
                                                      Poco::Net::Utility::getLastError()));
}

Poco::Net::Context::Ptr makeServerContext(const ServiceSettings& settings)
{
    using Poco::Net::Context;
    Poco::SharedPtr<Poco::Net::PrivateKeyPassphraseHandler> passphrase =
        new Poco::Net::KeyConsoleHandler(true);
    Poco::SharedPtr<Poco::Net::InvalidCertificateHandler> certificates =
        new Poco::Net::AcceptCertificateHandler(true);
    // The passphrase handler must be in place while the context loads the key.
    Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, nullptr);
    // The files are loaded one by one, as POCO's context would load them, so that a failure
    // names the key that gave its file.
    Context::Ptr context = new Context(Context::TLSV1_2_SERVER_USE, "", "", "",
                                       Context::VERIFY_NONE, 9, false, kCipherList);
    SSL_CTX* ssl = context->sslContext();
    const std::string root = settings.sslRootCertificate.toString();
    if (!root.empty())
        loadTlsFile("service.ssl-root-certificate", root,
                    [&](const char* file)
                    {
                        std::error_code unknown;
                        return std::filesystem::is_directory(root, unknown)
                                   ? SSL_CTX_load_verify_locations(ssl, nullptr, file)
                                   : SSL_CTX_load_verify_locations(ssl, file, nullptr);
                    });
    loadTlsFile("service.ssl-private-key", settings.sslPrivateKey.toString(),
                [&](const char* file)
                { return SSL_CTX_use_PrivateKey_file(ssl, file, SSL_FILETYPE_PEM); });
    loadTlsFile("service.ssl-certificate", settings.sslCertificate.toString(),
                [&](const char* file) { return SSL_CTX_use_certificate_chain_file(ssl, file); });
    context->disableProtocols(Context::PROTO_SSLV2 | Context::PROTO_SSLV3 | Context::PROTO_TLSV1 |
                              Context::PROTO_TLSV1_1);
    context->preferServerCiphers();
    if (SSL_CTX_check_private_key(context->sslContext()) != 1)
        throw Poco::Net::SSLContextException(
            "service.ssl-private-key does not belong to service.ssl-certificate");
    Poco::Net::SSLManager::instance().initializeServer(passphrase, certificates, context);
    return context;
}

// A listening socket on the configured address (by default every IPv4 interface). It is bound
// without SO_REUSEPORT, so that a port already in use fails the start instead of being shared
// with another process.
Poco::Net::ServerSocket listenOn(const Poco::Net::IPAddress& host, int port,
                                 Poco::Net::Context::Ptr context)
{
    const Poco::Net::SocketAddress address(host, static_cast<Poco::UInt16>(port));
    Poco::Net::ServerSocket socket =
        context ? Poco::Net::SecureServerSocket(context) : Poco::Net::ServerSocket();
    socket.bind(address, true, false);
    socket.listen(kListenBacklog);
    return socket;
}
}  // namespace

tavo_service::tavo_service() = default;

tavo_service::~tavo_service() = default;

int tavo_service::run(int argc, char** argv)
{
    // POCO would detach before it reads the configuration, so that a start failure would be
    // reported nowhere; the option is handled in initialize instead.
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
    {
        if (i > 0 && std::string(argv[i]) == "--daemon")
            detachRequested = true;
        else
            arguments.push_back(argv[i]);
    }
    arguments.push_back(nullptr);
    const int result =
        ServerApplication::run(static_cast<int>(arguments.size() - 1), arguments.data());
    // POCO has logged a failure by now; the process exits only once that line is written.
    serviceLog.close();
    return result == EXIT_CONFIG ? EXIT_SOFTWARE : result;
}

void tavo_service::handleOption(const std::string& name, const std::string& value)
{
    // POCO would write the process id file as soon as it reads the option, into a running
    // service's file, and remove it when this start fails; it is written here once the ports
    // are bound (writePidFile).
    if (name == "pidfile")
    {
        pidFile = Poco::Path(value).absolute().toString();
        return;
    }
    ServerApplication::handleOption(name, value);
    if (name == "umask")
        umaskGiven = true;
}

void tavo_service::initialize(Poco::Util::Application& self)
{
    const Poco::Path executable(config().getString("application.path"));
    const std::vector<Poco::Path> configurationFiles = findConfigurationFiles(executable);
    if (configurationFiles.empty() && !helpRequested)
        throw Poco::FileNotFoundException(noConfigurationFile(executable));
    for (const Poco::Path& file : configurationFiles)
        loadConfigurationFile(file);
    if (!configurationFiles.empty())
        readAndCheckSettings(executable, configurationFiles);
    // "--help" only checks the configuration. It writes nothing into the log of a service that
    // runs with the same configuration (nor starts that log's rotation), so neither the
    // service's log nor POCO's logging keys are set up.
    if (helpRequested)
        return;
    if (detachRequested)
    {
        config().setBool("application.runAsDaemon", true);
        // A port in use (such as a second start of a running service) fails here, with the
        // reason on standard error and a non-zero exit, and not in the detached process.
        bindPorts();
        detachFromTerminal(pidFile, umaskGiven);
    }
    setUpLogging();
    MemoryRelease::configure();
    RequestMemory::install({MemoryRelease::startRequest, MemoryRelease::bodyRead});
    DataModel::AuditLog::AuditLog::instance()->configure(settings.auditSettings);
    StudyDatabaseLease::configure(settings.leaseSettings);
    ServerApplication::initialize(self);
    // POCO's logging keys may have given loggers channels of their own.
    EscapingChannel::escapeEveryLogger();
}

void tavo_service::loadConfigurationFile(const Poco::Path& file)
{
    const Poco::AutoPtr<Poco::Util::AbstractConfiguration> withoutMark =
        readWithoutByteOrderMark(file);
    if (withoutMark.isNull())
    {
        loadConfiguration(file.toString());
        return;
    }
    // As loadConfiguration adds a file: a later one takes precedence.
    config().add(withoutMark, PRIO_DEFAULT, false);
    config().setString("application.configDir", file.parent().toString());
    fileWarnings.push_back(
        Poco::format("%s begins with a UTF-8 byte-order mark; it is read without it",
                     escapeControlCharacters(file.toString())));
}

void tavo_service::readAndCheckSettings(const Poco::Path& executable,
                                        const std::vector<Poco::Path>& configurationFiles)
{
    const Poco::Path applicationDirectory = executable.parent();
    try
    {
        settings = readSettings(config(), applicationDirectory);
        checkWebRoot(settings.fileSettings.path, configurationFiles);
        prepareLogDirectory(settings.loggerPath);
        prepareLogChannelDirectories(config());
    }
    catch (const Poco::Exception&)
    {
        // A misspelt key is often why a required one is missing: both go to standard error.
        for (const std::string& warning : fileWarnings)
            std::cerr << warning << std::endl;
        for (const std::string& warning : configurationWarnings(config(), applicationDirectory))
            std::cerr << warning << std::endl;
        throw;
    }
    settings.warnings.insert(settings.warnings.begin(), fileWarnings.begin(), fileWarnings.end());
    // Where the log is copied to standard error, the warnings come with it, after the banner.
    if (!wantsConsoleCopy())
        for (const std::string& warning : settings.warnings)
            std::cerr << warning << std::endl;
}

void tavo_service::defineOptions(Poco::Util::OptionSet& options)
{
    ServerApplication::defineOptions(options);
    options.addOption(
        Poco::Util::Option("help", "h", "display help information on command line arguments")
            .required(false)
            .repeatable(false)
            .callback(Poco::Util::OptionCallback<tavo_service>(this, &tavo_service::handleHelp)));
}

void tavo_service::handleHelp(const std::string&, const std::string&)
{
    helpRequested = true;
    displayHelp();
    stopOptionsProcessing();
}

void tavo_service::displayHelp()
{
    Poco::Util::HelpFormatter helpFormatter(options());
    helpFormatter.setCommand(commandName());
    helpFormatter.setUsage("OPTIONS");
    const std::string name = Poco::Path(config().getString("application.path")).getBaseName();
    helpFormatter.setHeader(
        Poco::format("Serves the study app and the study staff's front end until SIGINT, "
                     "SIGTERM, SIGQUIT or SIGHUP. The configuration is read from "
                     "%s.properties (or .ini, .json, .xml) beside the executable or in one of "
                     "its parents.",
                     name));
    helpFormatter.format(std::cout);
}

bool tavo_service::wantsConsoleCopy() const
{
    // Under systemd or with --daemon the file is the record; a copy goes to standard error
    // only for someone watching it in a terminal.
    return !detachRequested && isInteractive() && isatty(STDERR_FILENO) == 1;
}

void tavo_service::setUpLogging()
{
    serviceLog.open(settings.loggerPath, settings.loggerPattern, settings.loggerLevel,
                    wantsConsoleCopy());
}

int tavo_service::main(const std::vector<std::string>&)
{
    // Before any server thread exists, so that every thread inherits the mask.
    blockTerminationSignals();
    if (helpRequested)
        return EXIT_OK;
    Poco::ErrorHandler::set(&ErrorHandler::instance());
    logBanner();
    for (const std::string& warning : settings.warnings)
        logger().warning(warning);
    settings.edcSettings.warnIfPlain();
    settings.edcSettings.warnIfUnresolvable();
    openMongoPool();
    const StartupIndexes indexes(settings.auditSettings.host, settings.auditSettings.port);
    try
    {
        serve();
    }
    catch (const Poco::Exception& exc)
    {
        // POCO logs the failure (a port in use, a bad TLS file); without the console copy the
        // reason goes to standard error as well, which the journal keeps under systemd.
        if (!serviceLog.copiesToConsole())
            std::cerr << exc.displayText() << std::endl;
        throw;
    }
    return EXIT_OK;
}

void tavo_service::openMongoPool()
{
    // One pooled client per request thread; the pool's monitoring starts now, so that a
    // replica set's member given as host and port is warned of at start.
    Mongo::ClientPool::setMaxClients(static_cast<unsigned int>(settings.maxThreads));
    try
    {
        Mongo::ClientPool::open(settings.auditSettings.host, settings.auditSettings.port);
    }
    catch (const Poco::Exception& e)
    {
        logger().error(e.displayText());  // each request that needs the database says so too
    }
}

void tavo_service::logBanner()
{
    Poco::Logger& root = Poco::Logger::root();
    root.information("---");
    root.information(config().getString("application.name", "...") + " [" + kServiceVersion + "]");
    root.information("---");
}

struct tavo_service::Listeners
{
    TlsLibrary tls;
    Poco::Net::Context::Ptr context;
    std::optional<Poco::Net::ServerSocket> main;
    std::optional<Poco::Net::ServerSocket> second;
};

void tavo_service::bindPorts()
{
    if (listeners)
        return;
    auto bound = std::make_unique<Listeners>();
    if (settings.useSsl)
        bound->context = makeServerContext(settings);
    // Both sockets are bound before either server starts, so that a failure on the second
    // port also keeps the main server from starting.
    bound->main = listenOn(settings.serverAddress, settings.serverPort, bound->context);
    if (settings.configPort != 0)
        bound->second = listenOn(settings.serverAddress, settings.configPort, bound->context);
    listeners = std::move(bound);
}

void tavo_service::serve()
{
    bindPorts();
    if (!detachRequested && !pidFile.empty())
        writePidFile(pidFile);
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(settings.maxThreads);
    params->setMaxQueued(settings.maxQueued);
    params->setTimeout(Poco::Timespan(settings.receiveTimeout, 0));
    params->setKeepAliveTimeout(kKeepAliveTimeout);

    auto makeServer = [&](const Poco::Net::ServerSocket& socket)
    {
        return std::make_unique<ServiceServer>(
            new HTTPRequestHandlerFactory(&settings.jsonApiSettings, &settings.patientSettings,
                                          &settings.configSettings, &settings.edcSettings,
                                          &settings.fileSettings, &settings.smsSettings, logger()),
            socket, params, settings.bodyMinRate);
    };
    std::unique_ptr<ServiceServer> mainServer = makeServer(*listeners->main);
    std::unique_ptr<ServiceServer> secondServer;
    if (listeners->second)
        secondServer = makeServer(*listeners->second);

    if (secondServer && settings.useSsl)
        secondServer->start();
    mainServer->start();
    if (secondServer && !settings.useSsl)
        secondServer->start();

    const int signal = waitForTerminationSignal();
    logger().information(
        Poco::format("Stopping on signal %d (%s)", signal, std::string(strsignal(signal))));
    mainServer->stopAll();
    if (secondServer)
        secondServer->stopAll();
    mainServer.reset();
    secondServer.reset();
    // The TLS library ends only after the servers have stopped.
    listeners.reset();
    logger().information("Stopped");
}
