#include "ServiceSettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/Util/IniFileConfiguration.h>
#include <Poco/Util/JSONConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "log/LogText.h"
#include "mongo/ClientPool.h"
#include "mongo/MongoException.h"

namespace
{
// Session tokens are signed with the key; a shorter one is easier to guess than the signature.
constexpr std::size_t kMinimumTokenKeySize = 32;
// How many times the lock wait a study's lease should last at least.
constexpr int kLeaseOverWait = 2;

// The top-level names of the keys POCO reads itself: its logging and TLS set-up, and the
// properties it sets for the application and the system.
const std::set<std::string> kPocoRoots{"logging", "openSSL", "application", "system"};

// A view of a configuration that notes the name of every key read through it, found or not
// (also the keys a value refers to with "${...}"). It must not outlive the configuration.
class KeyRecorder : public Poco::Util::AbstractConfiguration
{
public:
    explicit KeyRecorder(const Poco::Util::AbstractConfiguration& config) : config(config) {}

    const std::set<std::string>& keysRead() const { return read; }

protected:
    bool getRaw(const std::string& key, std::string& value) const override
    {
        read.insert(key);
        if (!config.hasProperty(key))
            return false;
        value = config.getRawString(key);
        return true;
    }

    void setRaw(const std::string& key, const std::string&) override
    {
        throw Poco::NotImplementedException("the settings are only read", key);
    }

    void enumerate(const std::string& key, Keys& range) const override { config.keys(key, range); }

private:
    const Poco::Util::AbstractConfiguration& config;
    mutable std::set<std::string> read;
};

// Every key below prefix that holds a value and nothing below it, outside POCO's own.
void collectLeafKeys(const Poco::Util::AbstractConfiguration& config, const std::string& prefix,
                     std::vector<std::string>& leaves)
{
    Poco::Util::AbstractConfiguration::Keys names;
    config.keys(prefix, names);
    if (names.empty() && config.hasProperty(prefix))
        leaves.push_back(prefix);
    for (const std::string& name : names)
    {
        if (prefix.empty() && kPocoRoots.count(name) != 0)
            continue;
        collectLeafKeys(config, prefix.empty() ? name : prefix + "." + name, leaves);
    }
}

std::vector<std::string> warningsOf(const Poco::Util::AbstractConfiguration& config,
                                    const std::set<std::string>& keysRead)
{
    std::vector<std::string> warnings;
    std::vector<std::string> keys;
    collectLeafKeys(config, "", keys);
    for (const std::string& key : keys)
    {
        if (keysRead.count(key) == 0)
            warnings.push_back(
                Poco::format("configuration key '%s' is unknown: no part of the service reads it",
                             escapeControlCharacters(key)));
    }
    const std::string tokenKey = config.getString("config-connector.token-key", "");
    if (!tokenKey.empty() && tokenKey.size() < kMinimumTokenKeySize)
        warnings.push_back(
            Poco::format("config-connector.token-key has %z bytes: a key of at "
                         "least %z random bytes keeps session tokens unforgeable",
                         tokenKey.size(), kMinimumTokenKeySize));
    return warnings;
}

// A request that waits for a study takes over a lease that has expired: with a lease that is
// not well above the wait, a holder that stalls (a slow MongoDB, a paused process) loses its
// study to a request still waiting for it, and may write once it resumes.
void warnOfShortLease(const StudyDatabaseLease::Settings& lease, std::vector<std::string>& warnings)
{
    if (lease.leaseSeconds >= kLeaseOverWait * lease.waitSeconds)
        return;
    warnings.push_back(Poco::format(
        "db.study-lease-time (%d s) is not well above db.study-lock-wait (%d s): a holder of a "
        "study that stalls for %d s loses it to a request still waiting for it; give the lease at "
        "least %d times the wait",
        lease.leaseSeconds, lease.waitSeconds, lease.leaseSeconds, kLeaseOverWait));
}

// POCO's getters name only the value they cannot read; the operator needs the key as well.
template <typename Read>
auto readNaming(const std::string& key, Read read)
{
    try
    {
        return read();
    }
    catch (const Poco::SyntaxException& exc)
    {
        throw Poco::SyntaxException(Poco::format("%s: %s", key, exc.message()));
    }
}

int decimal(const std::string& key, const std::string& text)
{
    static const std::regex kDecimal("[+-]?[0-9]+");
    int value = 0;
    if (!std::regex_match(text, kDecimal) || !Poco::NumberParser::tryParse(text, value))
        throw Poco::SyntaxException(
            Poco::format("%s: %s is no decimal integer", key, escapeControlCharacters(text)));
    return value;
}

void requireRange(const std::string& key, int value, int lowest, int highest)
{
    if (value < lowest || value > highest)
        throw Poco::InvalidArgumentException(
            Poco::format("%s must be between %d and %d, not %d", key, lowest, highest, value));
}

// Reads the keys through a KeyRecorder and notes the first failure instead of throwing it, so
// that every key is read (and its warnings found) also when one value is wrong. A value that
// cannot be read is replaced by its default (or an empty or zero one).
class SettingsReader
{
public:
    explicit SettingsReader(const Poco::Util::AbstractConfiguration& configuration)
        : original(configuration), recorder(new KeyRecorder(configuration)), config(*recorder)
    {
    }

    bool getBool(const std::string& key, bool fallback)
    {
        return attempt(fallback, [&]
                       { return readNaming(key, [&] { return config.getBool(key, fallback); }); });
    }

    // POCO's getInt would take "0x50" as hexadecimal, that is 80.
    int getInt(const std::string& key, int fallback)
    {
        return attempt(
            fallback, [&]
            { return config.hasProperty(key) ? decimal(key, config.getString(key)) : fallback; });
    }

    int getInt(const std::string& key)
    {
        return attempt(0, [&] { return decimal(key, config.getString(key)); });
    }

    // getInt, the value checked to lie between lowest and highest.
    int getInt(const std::string& key, int fallback, int lowest, int highest)
    {
        const int value = getInt(key, fallback);
        check([&] { requireRange(key, value, lowest, highest); });
        return value;
    }

    int getPort(const std::string& key, int fallback)
    {
        // Any other value would be taken modulo 65536.
        return getInt(key, fallback, 1, 65535);
    }

    int getPort(const std::string& key)
    {
        const int value = getInt(key);
        check([&] { requireRange(key, value, 1, 65535); });
        return value;
    }

    // A text that may be empty.
    std::string getString(const std::string& key, const std::string& fallback)
    {
        return attempt(std::string(), [&] { return config.getString(key, fallback); });
    }

    // A required text that may be empty: a missing key throws Poco::NotFoundException naming it.
    std::string getString(const std::string& key)
    {
        return attempt(std::string(), [&] { return config.getString(key); });
    }

    // A required text: a missing key throws Poco::NotFoundException naming it; an empty value
    // could name nothing.
    std::string getText(const std::string& key)
    {
        return attempt(std::string(),
                       [&]
                       {
                           const std::string value = config.getString(key);
                           if (value.empty())
                               throw Poco::InvalidArgumentException(
                                   Poco::format("%s is empty; it has no default", key));
                           return value;
                       });
    }

    // A text with a default that must not be empty when it is given.
    std::string getText(const std::string& key, const std::string& fallback)
    {
        return attempt(
            fallback,
            [&]
            {
                const std::string value = config.getString(key, fallback);
                if (value.empty())
                    throw Poco::InvalidArgumentException(Poco::format(
                        "%s is empty; leave the key out for its default '%s'", key, fallback));
                return value;
            });
    }

    // Runs a check of values read, noting its failure.
    template <typename Check>
    void check(Check run)
    {
        attempt(0,
                [&]
                {
                    run();
                    return 0;
                });
    }

    // The configuration as given, whose reads are not recorded.
    const Poco::Util::AbstractConfiguration& configuration() const { return original; }
    const std::set<std::string>& keysRead() const { return recorder->keysRead(); }

    // Throws the first failure noted, if any.
    void throwFirstFailure() const
    {
        if (failure)
            failure->rethrow();
    }

private:
    template <typename Value, typename Read>
    Value attempt(Value fallback, Read read)
    {
        try
        {
            return read();
        }
        catch (const Poco::Exception& exc)
        {
            if (!failure)
                failure.reset(exc.clone());
        }
        return fallback;
    }

    const Poco::Util::AbstractConfiguration& original;
    Poco::AutoPtr<KeyRecorder> recorder;
    const Poco::Util::AbstractConfiguration& config;
    std::unique_ptr<Poco::Exception> failure;
};

void requireAtLeastOne(const std::string& key, int value)
{
    if (value < 1)
        throw Poco::InvalidArgumentException(
            Poco::format("%s must be at least 1, not %d", key, value));
}

void requireFileWithTls(const std::string& key, const Poco::Path& path)
{
    if (path.toString().empty())
        throw Poco::InvalidArgumentException(
            Poco::format("%s must name a PEM file when service.use-ssl is true", key));
}

bool isHostName(const std::string& text)
{
    // Labels of letters, digits, "-" and "_", separated by dots; a final dot is allowed.
    static const std::regex kHostName(
        "([A-Za-z0-9_]([A-Za-z0-9_-]*[A-Za-z0-9_])?)(\\.[A-Za-z0-9_]([A-Za-z0-9_-]*[A-Za-z0-9_])?)*"
        "\\.?");
    return text.size() <= 253 && std::regex_match(text, kHostName);
}

// The capture server's address is put together from four keys; a URL in the host's key
// would be looked up as a host name on every request.
void requireHostOnly(const std::string& key, const std::string& host)
{
    Poco::Net::IPAddress address;
    if (Poco::Net::IPAddress::tryParse(host, address) || isHostName(host))
        return;
    std::vector<std::string> hints;
    std::string rest = host;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
    {
        hints.push_back("the scheme in edc-connector.velmoran.server-scheme");
        rest.erase(0, scheme + 3);
    }
    const std::size_t path = rest.find('/');
    if (path != std::string::npos)
        rest.erase(path);
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos && colon + 1 < rest.size() &&
        rest.find_first_not_of("0123456789", colon + 1) == std::string::npos)
        hints.push_back("the port in edc-connector.velmoran.server-port");
    if (path != std::string::npos)
        hints.push_back(
            "the script paths in edc-connector.velmoran.tavo-path and "
            "edc-connector.velmoran.dtp-path");
    std::string message =
        Poco::format("%s: %s is no host name or address", key, escapeControlCharacters(host));
    for (std::size_t i = 0; i < hints.size(); ++i)
        message += (i == 0 ? "; give " : ", ") + hints[i];
    throw Poco::InvalidArgumentException(message);
}

Poco::Net::IPAddress readAddress(SettingsReader& in, const std::string& key,
                                 const std::string& fallback)
{
    const std::string text = in.getText(key, fallback);
    // POCO's parser does not take the IPv6 wildcard address.
    Poco::Net::IPAddress address =
        text == "::" ? Poco::Net::IPAddress::wildcard(Poco::Net::AddressFamily::IPv6)
                     : Poco::Net::IPAddress();
    in.check(
        [&]
        {
            if (text != "::" && !Poco::Net::IPAddress::tryParse(text, address))
                throw Poco::InvalidArgumentException(Poco::format(
                    "%s: %s is no IPv4 or IPv6 address", key, escapeControlCharacters(text)));
        });
    return address;
}

void readServer(SettingsReader& in, ServiceSettings& settings)
{
    settings.useSsl = in.getBool("service.use-ssl", false);
    settings.sslPrivateKey = Poco::Path(in.getString("service.ssl-private-key", ""));
    settings.sslCertificate = Poco::Path(in.getString("service.ssl-certificate", ""));
    settings.sslRootCertificate = Poco::Path(in.getString("service.ssl-root-certificate", ""));
    if (settings.useSsl)
    {
        in.check([&] { requireFileWithTls("service.ssl-private-key", settings.sslPrivateKey); });
        in.check([&] { requireFileWithTls("service.ssl-certificate", settings.sslCertificate); });
    }
    settings.serverAddress = readAddress(in, "service.server-address", "0.0.0.0");
    settings.serverPort = in.getPort("service.server-port", 8080);
    settings.configPort = in.getInt("service.config-port", 0, 0, 65535);
    if (settings.configPort == settings.serverPort)
        settings.configPort = 0;
    settings.maxThreads = in.getInt("service.max-threads", 16);
    in.check([&] { requireAtLeastOne("service.max-threads", settings.maxThreads); });
    settings.maxQueued = in.getInt("service.max-queued", 16);
    in.check([&] { requireAtLeastOne("service.max-queued", settings.maxQueued); });
    settings.receiveTimeout = in.getInt("service.receive-timeout", 10, 1, 3600);
    settings.bodyMinRate = in.getInt("service.body-min-rate", 500, 0, 100000000);
}

// The driver parses the address now, so that one it cannot use stops the start instead of
// failing every request; only its hosts are shown, never the user information.
void requireUsableMongoAddress(const std::string& host, int port)
{
    try
    {
        Mongo::ClientPool::check(host, static_cast<unsigned int>(port));
    }
    catch (const Mongo::ConnectionException& e)
    {
        throw Poco::InvalidArgumentException(Poco::format(
            "db.server-url: %s cannot be used: %s",
            escapeControlCharacters(Mongo::ClientPool::withoutCredentials(host)), e.message()));
    }
}

void readDatabase(SettingsReader& in, ServiceSettings& settings)
{
    const std::string host = in.getText("db.server-url", "localhost");
    const int port = in.getPort("db.server-port", 27017);
    in.check([&] { requireUsableMongoAddress(host, port); });
    settings.jsonApiSettings.setHost(host);
    settings.jsonApiSettings.setPort(port);
    settings.jsonApiSettings.setJsonApiPrefix(in.getString("config-connector.jsonapi-prefix", ""));
    settings.jsonApiSettings.setJsonIndent(in.getInt("config-connector.json-indent", 2, 0, 16));
    settings.patientSettings.setHost(host);
    settings.patientSettings.setPort(port);
    settings.configSettings.setHost(host);
    settings.configSettings.setPort(port);
    settings.configSettings.setTokenKey(in.getString("config-connector.token-key", ""));
    settings.edcSettings.setDbHost(host);
    settings.edcSettings.setDbPort(port);
    settings.auditSettings.host = host;
    settings.auditSettings.port = static_cast<unsigned int>(port);
    settings.leaseSettings.leaseSeconds = in.getInt("db.study-lease-time", 30, 1, 3600);
    settings.leaseSettings.waitSeconds = in.getInt("db.study-lock-wait", 10, 0, 3600);
}

void readCaptureServer(SettingsReader& in, EdcConnector::VelmoranConnector::Settings& edc)
{
    edc.setScheme(in.getString("edc-connector.velmoran.server-scheme", "http"));
    const std::string host = in.getText("edc-connector.velmoran.server-url");
    if (!host.empty())
        in.check([&] { requireHostOnly("edc-connector.velmoran.server-url", host); });
    edc.setHost(host);
    edc.setPort(in.getPort("edc-connector.velmoran.server-port", 80));
    edc.setTavoPath(
        in.getText("edc-connector.velmoran.tavo-path", "/scripts/tavo.velmoran/webui/tavo.p"));
    edc.setDtpPath(
        in.getText("edc-connector.velmoran.dtp-path", "/scripts/pelgra.velmoran/webui/dtp.p"));
    edc.setTimeout(in.getInt("edc-connector.velmoran.timeout", 0, 0, 3600));
    edc.setKeepAlive(in.getInt("edc-connector.velmoran.keep-alive", 0, 0, 300));
}

void readSms(SettingsReader& in, Notifier::SmsNotifier::Settings& sms)
{
    // "smpt" in three keys is how the keys are spelled in deployed configuration files.
    sms.setSmtpHost(in.getText("notifier.sms.smtp-host"));
    sms.setSmtpPort(in.getPort("notifier.sms.smtp-port"));
    sms.setSmtpUser(in.getText("notifier.sms.smpt-user"));
    sms.setSmtpPassword(in.getText("notifier.sms.smpt-pass"));
    sms.setSmtpSender(in.getText("notifier.sms.smpt-sender"));
    // Carried for the SMS account, and used by no part of the service: they may be empty.
    sms.setSmsUser(in.getString("notifier.sms.sms-user"));
    sms.setSmsPassword(in.getString("notifier.sms.sms-pass"));
    sms.setSmsProvider(in.getText("notifier.sms.sms-provider"));
    sms.setSmsFrom(in.getText("notifier.sms.sms-from"));
}

void readLogging(SettingsReader& in, const Poco::Path& applicationDirectory,
                 ServiceSettings& settings)
{
    // A directory, with or without the separator at its end: "trace.log" goes inside it.
    settings.loggerPath =
        makeAbsolute(applicationDirectory, in.getString("service.logger-path", "./log/"));
    settings.loggerPath.makeDirectory();
    settings.loggerPattern = in.getText("service.logger-pattern", "%Y-%m-%d %H:%M:%S %v[48] : %t");
    settings.loggerLevel = in.getInt("service.logger-level", 6, 1, 8);
}

// Reads every key; the first failure is left in the reader.
ServiceSettings readAll(SettingsReader& in, const Poco::Path& applicationDirectory)
{
    ServiceSettings settings;
    readServer(in, settings);
    readDatabase(in, settings);
    readCaptureServer(in, settings.edcSettings);
    // Request paths are joined to the web root as text: it is a directory, with or without
    // the separator at its end.
    Poco::Path webRoot = makeAbsolute(applicationDirectory, in.getText("file-connector.path"));
    webRoot.makeDirectory();
    settings.fileSettings.setPath(webRoot.toString());
    settings.fileSettings.setPort(settings.configPort);
    readSms(in, settings.smsSettings);
    readLogging(in, applicationDirectory, settings);
    settings.auditSettings.collection = in.getText("audit-log.collection-name", "audit-log");
    settings.auditSettings.database = in.getText("audit-log.database-name", "AUDIT");
    settings.leaseSettings.database = settings.auditSettings.database;
    settings.warnings = warningsOf(in.configuration(), in.keysRead());
    warnOfShortLease(settings.leaseSettings, settings.warnings);
    return settings;
}
}  // namespace

Poco::Path makeAbsolute(const Poco::Path& applicationDirectory, const std::string& configured)
{
    Poco::Path path(configured);
    path.makeAbsolute(applicationDirectory);
    return path;
}

ServiceSettings readSettings(const Poco::Util::AbstractConfiguration& config,
                             const Poco::Path& applicationDirectory)
{
    SettingsReader in(config);
    ServiceSettings settings = readAll(in, applicationDirectory);
    in.throwFirstFailure();
    return settings;
}

std::vector<std::string> configurationWarnings(const Poco::Util::AbstractConfiguration& config,
                                               const Poco::Path& applicationDirectory)
{
    SettingsReader in(config);
    return readAll(in, applicationDirectory).warnings;
}

namespace
{
// A directory, a pipe or a device of the configuration file's name would be read without end.
void requireRegularFile(const Poco::Path& file)
{
    std::error_code unknown;
    const std::filesystem::file_status status = std::filesystem::status(file.toString(), unknown);
    if (std::filesystem::is_regular_file(status))
        return;
    throw Poco::OpenFileException(Poco::format(
        "%s is %s, not a configuration file", escapeControlCharacters(file.toString()),
        std::string(std::filesystem::is_directory(status) ? "a directory" : "no regular file")));
}
}  // namespace

std::vector<Poco::Path> findConfigurationFiles(const Poco::Path& executable)
{
    std::vector<Poco::Path> found;
    for (const char* extension : {"properties", "ini", "json", "xml"})
    {
        Poco::Path directory = executable.parent();
        // As POCO's own search: from the executable's directory up, the root itself excluded.
        while (directory.depth() > 0)
        {
            Poco::Path candidate(directory, executable.getBaseName() + "." + extension);
            if (Poco::File(candidate).exists())
            {
                requireRegularFile(candidate);
                found.push_back(candidate);
                break;
            }
            directory.popDirectory();
        }
    }
    return found;
}

std::string noConfigurationFile(const Poco::Path& executable)
{
    return Poco::format("no %s.properties, .ini, .json or .xml beside %s or in its parents",
                        executable.getBaseName(), executable.toString());
}

Poco::AutoPtr<Poco::Util::AbstractConfiguration> readWithoutByteOrderMark(const Poco::Path& file)
{
    static const std::string kByteOrderMark = "\xEF\xBB\xBF";
    std::ifstream in(file.toString(), std::ios::binary);
    std::string text(kByteOrderMark.size(), '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(text.size())) || text != kByteOrderMark)
        return nullptr;
    std::istringstream rest(std::string(std::istreambuf_iterator<char>(in), {}));
    const std::string extension = Poco::toLower(file.getExtension());
    if (extension == "properties")
        return new Poco::Util::PropertyFileConfiguration(rest);
    if (extension == "ini")
        return new Poco::Util::IniFileConfiguration(rest);
    if (extension == "json")
        return new Poco::Util::JSONConfiguration(rest);
    if (extension == "xml")
        return new Poco::Util::XMLConfiguration(rest);
    throw Poco::InvalidArgumentException("Unsupported configuration file type", extension);
}
