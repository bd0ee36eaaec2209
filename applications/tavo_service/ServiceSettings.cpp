#include "ServiceSettings.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

namespace
{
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
    requireRange("service.server-port", settings.serverPort, 1, 65535);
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
    settings.jsonApiSettings.setHost(host);
    settings.jsonApiSettings.setPort(port);
    settings.jsonApiSettings.setJsonApiPrefix(
        config.getString("config-connector.jsonapi-prefix", ""));
    settings.jsonApiSettings.setJsonIndent(getInt(config, "config-connector.json-indent", 2));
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
    edc.setPort(getInt(config, "edc-connector.velmoran.server-port", 80));
    edc.setTavoPath(config.getString("edc-connector.velmoran.tavo-path",
                                     "/scripts/tavo.velmoran/webui/tavo.p"));
    edc.setDtpPath(config.getString("edc-connector.velmoran.dtp-path",
                                    "/scripts/pelgra.velmoran/webui/dtp.p"));
}

void readSms(const Poco::Util::AbstractConfiguration& config, Notifier::SmsNotifier::Settings& sms)
{
    // "smpt" in three keys is how the keys are spelled in deployed configuration files.
    sms.setSmtpHost(config.getString("notifier.sms.smtp-host"));
    sms.setSmtpPort(getInt(config, "notifier.sms.smtp-port"));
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

ServiceSettings readSettings(const Poco::Util::AbstractConfiguration& config,
                             const Poco::Path& applicationDirectory)
{
    ServiceSettings settings;
    readServer(config, settings);
    readDatabase(config, settings);
    readCaptureServer(config, settings.edcSettings);
    settings.fileSettings.setPath(
        makeAbsolute(applicationDirectory, config.getString("file-connector.path")).toString());
    settings.fileSettings.setPort(settings.configPort);
    readSms(config, settings.smsSettings);
    settings.loggerPath =
        makeAbsolute(applicationDirectory, config.getString("service.logger-path", "./log/"));
    settings.loggerPattern =
        config.getString("service.logger-pattern", "%Y-%m-%d %H:%M:%S %v[48] : %t");
    settings.loggerLevel = getInt(config, "service.logger-level", 6);
    settings.auditSettings.collection = config.getString("audit-log.collection-name", "audit-log");
    settings.auditSettings.database = config.getString("audit-log.database-name", "AUDIT");
    return settings;
}
