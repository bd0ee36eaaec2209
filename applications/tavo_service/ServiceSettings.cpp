#include "ServiceSettings.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>

#include <filesystem>
#include <set>

#include "LogText.h"

namespace
{
// Session tokens are signed with the key; a shorter one is easier to guess than the signature.
constexpr std::size_t kMinimumTokenKeySize = 32;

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

bool getBool(const Poco::Util::AbstractConfiguration& config, const std::string& key, bool fallback)
{
    return readNaming(key, [&] { return config.getBool(key, fallback); });
}

int getInt(const Poco::Util::AbstractConfiguration& config, const std::string& key, int fallback)
{
    return readNaming(key, [&] { return config.getInt(key, fallback); });
}

int getInt(const Poco::Util::AbstractConfiguration& config, const std::string& key)
{
    return readNaming(key, [&] { return config.getInt(key); });
}

void requireRange(const std::string& key, int value, int lowest, int highest)
{
    if (value < lowest || value > highest)
        throw Poco::InvalidArgumentException(
            Poco::format("%s must be between %d and %d, not %d", key, lowest, highest, value));
}

// Any other value would be taken modulo 65536.
void requirePort(const std::string& key, int value)
{
    requireRange(key, value, 1, 65535);
}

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

void readServer(const Poco::Util::AbstractConfiguration& config, ServiceSettings& settings)
{
    settings.useSsl = getBool(config, "service.use-ssl", false);
    settings.sslPrivateKey = Poco::Path(config.getString("service.ssl-private-key", ""));
    settings.sslCertificate = Poco::Path(config.getString("service.ssl-certificate", ""));
    settings.sslRootCertificate = Poco::Path(config.getString("service.ssl-root-certificate", ""));
    if (settings.useSsl)
    {
        requireFileWithTls("service.ssl-private-key", settings.sslPrivateKey);
        requireFileWithTls("service.ssl-certificate", settings.sslCertificate);
    }
    settings.serverPort = getInt(config, "service.server-port", 8080);
    requirePort("service.server-port", settings.serverPort);
    settings.configPort = getInt(config, "service.config-port", 0);
    requireRange("service.config-port", settings.configPort, 0, 65535);
    if (settings.configPort == settings.serverPort)
        settings.configPort = 0;
    settings.maxThreads = getInt(config, "service.max-threads", 16);
    requireAtLeastOne("service.max-threads", settings.maxThreads);
    settings.maxQueued = getInt(config, "service.max-queued", 16);
    requireAtLeastOne("service.max-queued", settings.maxQueued);
}

void readDatabase(const Poco::Util::AbstractConfiguration& config, ServiceSettings& settings)
{
    const std::string host = config.getString("db.server-url", "localhost");
    const int port = getInt(config, "db.server-port", 27017);
    requirePort("db.server-port", port);
    settings.jsonApiSettings.setHost(host);
    settings.jsonApiSettings.setPort(port);
    settings.jsonApiSettings.setJsonApiPrefix(
        config.getString("config-connector.jsonapi-prefix", ""));
    const int indent = getInt(config, "config-connector.json-indent", 2);
    requireRange("config-connector.json-indent", indent, 0, 16);
    settings.jsonApiSettings.setJsonIndent(indent);
    settings.patientSettings.setHost(host);
    settings.patientSettings.setPort(port);
    settings.configSettings.setHost(host);
    settings.configSettings.setPort(port);
    settings.configSettings.setTokenKey(config.getString("config-connector.token-key", ""));
    settings.edcSettings.setDbHost(host);
    settings.edcSettings.setDbPort(port);
    settings.auditSettings.host = host;
    settings.auditSettings.port = static_cast<unsigned int>(port);
}

void readCaptureServer(const Poco::Util::AbstractConfiguration& config,
                       EdcConnector::VelmoranConnector::Settings& edc)
{
    edc.setScheme(config.getString("edc-connector.velmoran.server-scheme", "http"));
    edc.setHost(config.getString("edc-connector.velmoran.server-url"));
    const int port = getInt(config, "edc-connector.velmoran.server-port", 80);
    requirePort("edc-connector.velmoran.server-port", port);
    edc.setPort(port);
    edc.setTavoPath(config.getString("edc-connector.velmoran.tavo-path",
                                     "/scripts/tavo.velmoran/webui/tavo.p"));
    edc.setDtpPath(config.getString("edc-connector.velmoran.dtp-path",
                                    "/scripts/pelgra.velmoran/webui/dtp.p"));
    const int timeout = getInt(config, "edc-connector.velmoran.timeout", 0);
    requireRange("edc-connector.velmoran.timeout", timeout, 0, 3600);
    edc.setTimeout(timeout);
    const int keepAlive = getInt(config, "edc-connector.velmoran.keep-alive", 0);
    requireRange("edc-connector.velmoran.keep-alive", keepAlive, 0, 300);
    edc.setKeepAlive(keepAlive);
}

void readSms(const Poco::Util::AbstractConfiguration& config, Notifier::SmsNotifier::Settings& sms)
{
    // "smpt" in three keys is how the keys are spelled in deployed configuration files.
    sms.setSmtpHost(config.getString("notifier.sms.smtp-host"));
    const int port = getInt(config, "notifier.sms.smtp-port");
    requirePort("notifier.sms.smtp-port", port);
    sms.setSmtpPort(port);
    sms.setSmtpUser(config.getString("notifier.sms.smpt-user"));
    sms.setSmtpPassword(config.getString("notifier.sms.smpt-pass"));
    sms.setSmtpSender(config.getString("notifier.sms.smpt-sender"));
    sms.setSmsUser(config.getString("notifier.sms.sms-user"));
    sms.setSmsPassword(config.getString("notifier.sms.sms-pass"));
    sms.setSmsProvider(config.getString("notifier.sms.sms-provider"));
    sms.setSmsFrom(config.getString("notifier.sms.sms-from"));
}
}  // namespace

Poco::Path makeAbsolute(const Poco::Path& applicationDirectory, const std::string& configured)
{
    Poco::Path path(configured);
    path.makeAbsolute(applicationDirectory);
    return path;
}

ServiceSettings readSettings(const Poco::Util::AbstractConfiguration& configuration,
                             const Poco::Path& applicationDirectory)
{
    Poco::AutoPtr<KeyRecorder> recorder = new KeyRecorder(configuration);
    const Poco::Util::AbstractConfiguration& config = *recorder;
    ServiceSettings settings;
    readServer(config, settings);
    readDatabase(config, settings);
    readCaptureServer(config, settings.edcSettings);
    // Request paths are joined to the web root as text: it is a directory, with or without
    // the separator at its end.
    Poco::Path webRoot =
        makeAbsolute(applicationDirectory, config.getString("file-connector.path"));
    webRoot.makeDirectory();
    settings.fileSettings.setPath(webRoot.toString());
    settings.fileSettings.setPort(settings.configPort);
    readSms(config, settings.smsSettings);
    settings.loggerPath =
        makeAbsolute(applicationDirectory, config.getString("service.logger-path", "./log/"));
    settings.loggerPattern =
        config.getString("service.logger-pattern", "%Y-%m-%d %H:%M:%S %v[48] : %t");
    settings.loggerLevel = getInt(config, "service.logger-level", 6);
    requireRange("service.logger-level", settings.loggerLevel, 1, 8);
    settings.auditSettings.collection = config.getString("audit-log.collection-name", "audit-log");
    settings.auditSettings.database = config.getString("audit-log.database-name", "AUDIT");
    settings.warnings = warningsOf(configuration, recorder->keysRead());
    return settings;
}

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

void checkWebRoot(const std::string& webRoot, const std::vector<Poco::Path>& configurationFiles)
{
    auto refuse = [&](const std::string& why) {
        throw Poco::InvalidArgumentException(
            Poco::format("file-connector.path: %s %s", webRoot, why));
    };
    std::string root = webRoot;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(root, error);
    if (!std::filesystem::exists(status))
        refuse("does not exist");
    if (!std::filesystem::is_directory(status))
        refuse("is not a directory");
    // The file server follows the path as written, links included; the canonical form
    // catches a root that reaches the file through links or "..".
    auto inside = [](std::string directory, const std::string& file)
    {
        if (directory.empty() || directory.back() != '/')
            directory += '/';
        return !file.empty() && file.compare(0, directory.size(), directory) == 0;
    };
    const std::string canonicalRoot = std::filesystem::canonical(root, error).string();
    for (const Poco::Path& file : configurationFiles)
    {
        const std::string canonicalFile =
            std::filesystem::canonical(file.toString(), error).string();
        if (inside(root, Poco::Path(file).makeAbsolute().toString()) ||
            inside(canonicalRoot, canonicalFile))
            refuse("holds the configuration file " + file.toString());
    }
}
