#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ServiceSettings.h"

namespace
{
const Poco::Path kApplicationDirectory("/opt/t/bin/");

const std::vector<std::string> kRequiredKeys{
    "edc-connector.velmoran.server-url",
    "file-connector.path",
    "notifier.sms.smtp-host",
    "notifier.sms.smtp-port",
    "notifier.sms.smpt-user",
    "notifier.sms.smpt-pass",
    "notifier.sms.smpt-sender",
    "notifier.sms.sms-user",
    "notifier.sms.sms-pass",
    "notifier.sms.sms-provider",
    "notifier.sms.sms-from",
};

// Only the required keys, each with a value of its own so that a swapped field shows.
Poco::AutoPtr<Poco::Util::MapConfiguration> minimalConfig()
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    config->setString("edc-connector.velmoran.server-url", "edc.test");
    config->setString("file-connector.path", "./www/");
    config->setString("notifier.sms.smtp-host", "smtp.test");
    config->setString("notifier.sms.smtp-port", "2525");
    config->setString("notifier.sms.smpt-user", "smtp-user");
    config->setString("notifier.sms.smpt-pass", "smtp-pass");
    config->setString("notifier.sms.smpt-sender", "sender@test");
    config->setString("notifier.sms.sms-user", "sms-user");
    config->setString("notifier.sms.sms-pass", "sms-pass");
    config->setString("notifier.sms.sms-provider", "sms.test");
    config->setString("notifier.sms.sms-from", "From");
    return config;
}

ServiceSettings read(const Poco::Util::AbstractConfiguration& config)
{
    return readSettings(config, kApplicationDirectory);
}

std::string messageOf(const Poco::Util::AbstractConfiguration& config)
{
    try
    {
        read(config);
    }
    catch (const Poco::Exception& exc)
    {
        return exc.displayText();
    }
    return "no exception";
}
}  // namespace

TEST(ServiceSettingsTest, MinimalConfigurationGivesEveryDefault)
{
    const ServiceSettings s = read(*minimalConfig());

    EXPECT_FALSE(s.useSsl);
    EXPECT_EQ(s.sslPrivateKey.toString(), "");
    EXPECT_EQ(s.sslCertificate.toString(), "");
    EXPECT_EQ(s.sslRootCertificate.toString(), "");
    EXPECT_EQ(s.serverPort, 8080);
    EXPECT_EQ(s.configPort, 0);
    EXPECT_EQ(s.maxThreads, 16);
    EXPECT_EQ(s.maxQueued, 16);

    EXPECT_EQ(s.jsonApiSettings.jsonApiPrefix, "");
    EXPECT_EQ(s.jsonApiSettings.getHost(), "localhost");
    EXPECT_EQ(s.jsonApiSettings.getPort(), 27017);
    EXPECT_EQ(s.jsonApiSettings.jsonIndent, 2);
    EXPECT_EQ(s.patientSettings.host, "localhost");
    EXPECT_EQ(s.patientSettings.port, 27017);
    EXPECT_EQ(s.patientSettings.jsonIndent, 2);
    EXPECT_EQ(s.configSettings.host, "localhost");
    EXPECT_EQ(s.configSettings.port, 27017);
    EXPECT_EQ(s.configSettings.getTokenKey().size(), 32u);  // random

    EXPECT_EQ(s.edcSettings.scheme, "http");
    EXPECT_EQ(s.edcSettings.host, "edc.test");
    EXPECT_EQ(s.edcSettings.port, 80);
    EXPECT_EQ(s.edcSettings.tavoPath, "/scripts/tavo.velmoran/webui/tavo.p");
    EXPECT_EQ(s.edcSettings.dtpPath, "/scripts/pelgra.velmoran/webui/dtp.p");
    EXPECT_EQ(s.edcSettings.dbHost, "localhost");
    EXPECT_EQ(s.edcSettings.dbPort, 27017);
    EXPECT_EQ(s.edcSettings.timeout, 0);
    EXPECT_EQ(s.edcSettings.keepAlive, 0);

    EXPECT_EQ(s.fileSettings.path, "/opt/t/bin/www/");
    EXPECT_EQ(s.fileSettings.indexFile, "index.html");
    EXPECT_EQ(s.fileSettings.port, 0);

    EXPECT_EQ(s.smsSettings.smtpHost, "smtp.test");
    EXPECT_EQ(s.smsSettings.smtpPort, 2525);
    EXPECT_EQ(s.smsSettings.smtpUser, "smtp-user");
    EXPECT_EQ(s.smsSettings.smtpPassword, "smtp-pass");
    EXPECT_EQ(s.smsSettings.smtpSender, "sender@test");
    EXPECT_EQ(s.smsSettings.smsUser, "sms-user");
    EXPECT_EQ(s.smsSettings.smsPassword, "sms-pass");
    EXPECT_EQ(s.smsSettings.smsProvider, "sms.test");
    EXPECT_EQ(s.smsSettings.smsFrom, "From");

    EXPECT_EQ(s.auditSettings.host, "localhost");
    EXPECT_EQ(s.auditSettings.port, 27017u);
    EXPECT_EQ(s.auditSettings.database, "AUDIT");
    EXPECT_EQ(s.auditSettings.collection, "audit-log");

    EXPECT_EQ(s.loggerPath.toString(), "/opt/t/bin/log/");
    EXPECT_EQ(s.loggerPattern, "%Y-%m-%d %H:%M:%S %v[48] : %t");
    EXPECT_EQ(s.loggerLevel, 6);
}

TEST(ServiceSettingsTest, ConfiguredValuesReachTheirRecords)
{
    auto config = minimalConfig();
    config->setString("db.server-url", "mongo.test");
    config->setString("db.server-port", "27999");
    config->setString("config-connector.jsonapi-prefix", "https://front.test");
    config->setString("config-connector.json-indent", "4");
    config->setString("config-connector.token-key", "shared secret");
    config->setString("edc-connector.velmoran.server-scheme", "https");
    config->setString("edc-connector.velmoran.server-port", "8443");
    config->setString("edc-connector.velmoran.timeout", "5");
    config->setString("edc-connector.velmoran.keep-alive", "4");
    config->setString("service.config-port", "9090");
    config->setString("audit-log.database-name", "A2");
    config->setString("audit-log.collection-name", "entries");

    const ServiceSettings s = read(*config);

    for (const std::string* host :
         {&s.jsonApiSettings.host, &s.patientSettings.host, &s.configSettings.host,
          &s.edcSettings.dbHost, &s.auditSettings.host})
        EXPECT_EQ(*host, "mongo.test");
    for (int port : {s.jsonApiSettings.port, s.patientSettings.port, s.configSettings.port,
                     s.edcSettings.dbPort, static_cast<int>(s.auditSettings.port)})
        EXPECT_EQ(port, 27999);
    EXPECT_EQ(s.jsonApiSettings.jsonApiPrefix, "https://front.test");
    EXPECT_EQ(s.jsonApiSettings.jsonIndent, 4);
    EXPECT_EQ(s.configSettings.getTokenKey(), "shared secret");
    EXPECT_EQ(s.patientSettings.jsonIndent, 2);
    EXPECT_EQ(s.edcSettings.scheme, "https");
    EXPECT_EQ(s.edcSettings.port, 8443);
    EXPECT_EQ(s.edcSettings.timeout, 5);
    EXPECT_EQ(s.edcSettings.keepAlive, 4);
    EXPECT_EQ(s.configPort, 9090);
    EXPECT_EQ(s.fileSettings.port, 9090);
    EXPECT_EQ(s.auditSettings.database, "A2");
    EXPECT_EQ(s.auditSettings.collection, "entries");
}

TEST(ServiceSettingsTest, KeysNothingReadsAndShortTokenKeysAreWarnedAbout)
{
    auto config = minimalConfig();
    EXPECT_EQ(read(*config).warnings, std::vector<std::string>());
    // Values, which may be passwords, are never quoted.
    for (const auto& [key, value] : {std::pair{"service.server-prot", "9000"},
                                     {"notifier.sms.smpt-pas", "pw"},
                                     {"db.server-url.x", "y"},
                                     {"logging.loggers.root.level", "debug"},
                                     {"openSSL.client.verificationMode", "strict"},
                                     {"application.extra", "1"},
                                     {"system.extra", "1"}})
        config->setString(key, value);
    config->setString("config-connector.token-key", std::string(31, 'k'));
    EXPECT_EQ(read(*config).warnings,
              (std::vector<std::string>{
                  "configuration key 'db.server-url.x' is unknown: no part of the service reads it",
                  "configuration key 'notifier.sms.smpt-pas' is unknown: no part of the service "
                  "reads it",
                  "configuration key 'service.server-prot' is unknown: no part of the service "
                  "reads it",
                  "config-connector.token-key has 31 bytes: a key of at least 32 random bytes "
                  "keeps session tokens unforgeable",
              }));
    config->setString("config-connector.token-key", std::string(32, 'k'));
    EXPECT_EQ(read(*config).warnings.size(), 3u);
}

TEST(ServiceSettingsTest, ShippedConfigurationsHoldNoUnreadKey)
{
    const char* source = std::getenv("TAVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const std::string name : {"tavo_service.properties.example", "demo.properties"})
    {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config =
            new Poco::Util::PropertyFileConfiguration(std::string(source) + "/packaging/" + name);
        EXPECT_EQ(read(*config).warnings, std::vector<std::string>()) << name;
    }
}

TEST(ServiceSettingsTest, EachRequiredKeyMissingStopsTheStartNamingIt)
{
    for (const std::string& key : kRequiredKeys)
    {
        auto config = minimalConfig();
        config->remove(key);
        try
        {
            read(*config);
            ADD_FAILURE() << key << " was not required";
        }
        catch (const Poco::NotFoundException& exc)
        {
            EXPECT_EQ(exc.message(), key);
        }
    }
}

TEST(ServiceSettingsTest, SecondPortEqualToMainPortMeansNone)
{
    auto config = minimalConfig();
    config->setString("service.server-port", "8181");
    config->setString("service.config-port", "8181");

    const ServiceSettings s = read(*config);

    EXPECT_EQ(s.serverPort, 8181);
    EXPECT_EQ(s.configPort, 0);
    EXPECT_EQ(s.fileSettings.port, 0);
}

TEST(ServiceSettingsTest, ValuesThatAreNoBooleanOrIntegerAreRefused)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"service.use-ssl", "maybe"},     {"service.server-port", "x"},
        {"db.server-port", "27017x"},     {"notifier.sms.smtp-port", ""},
        {"service.logger-level", "info"},
    };
    for (const auto& [key, value] : cases)
    {
        auto config = minimalConfig();
        config->setString(key, value);
        EXPECT_THROW(read(*config), Poco::SyntaxException) << key << " = " << value;
        EXPECT_EQ(messageOf(*config).rfind("Syntax error: " + key + ": ", 0), 0u) << key;
    }
}

TEST(ServiceSettingsTest, LimitsOutOfRangeStopTheStartNamingTheKey)
{
    const std::vector<std::pair<std::string, std::string>> refused{
        {"service.server-port", "0"},
        {"service.server-port", "65536"},
        {"service.server-port", "-1"},
        {"service.config-port", "-1"},
        {"service.config-port", "70000"},
        {"service.max-threads", "0"},
        {"service.max-queued", "0"},
        {"service.max-queued", "-5"},
        {"service.logger-level", "0"},
        {"service.logger-level", "9"},
        {"config-connector.json-indent", "-1"},
        {"config-connector.json-indent", "17"},
        {"db.server-port", "0"},
        {"db.server-port", "65536"},
        {"edc-connector.velmoran.server-port", "0"},
        {"edc-connector.velmoran.server-port", "70000"},
        {"edc-connector.velmoran.timeout", "-1"},
        {"edc-connector.velmoran.timeout", "3601"},
        {"edc-connector.velmoran.keep-alive", "-1"},
        {"edc-connector.velmoran.keep-alive", "301"},
        {"notifier.sms.smtp-port", "0"},
        {"notifier.sms.smtp-port", "65536"},
    };
    for (const auto& [key, value] : refused)
    {
        auto config = minimalConfig();
        config->setString(key, value);
        const std::string message = messageOf(*config);
        EXPECT_NE(message.find("Invalid argument: " + key), std::string::npos)
            << key << " = " << value << ": " << message;
    }

    auto config = minimalConfig();
    config->setString("service.server-port", "65535");
    config->setString("service.config-port", "1");
    config->setString("service.max-threads", "1");
    config->setString("service.max-queued", "1");
    EXPECT_NO_THROW(read(*config));
    for (const auto& [key, lowest, highest] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"service.logger-level", "1", "8"},
             {"config-connector.json-indent", "0", "16"},
             {"db.server-port", "1", "65535"},
             {"edc-connector.velmoran.server-port", "1", "65535"},
             {"edc-connector.velmoran.timeout", "0", "3600"},
             {"edc-connector.velmoran.keep-alive", "0", "300"},
             {"notifier.sms.smtp-port", "1", "65535"},
         })
    {
        for (const std::string& value : {lowest, highest})
        {
            auto bounds = minimalConfig();
            bounds->setString(key, value);
            EXPECT_NO_THROW(read(*bounds)) << key << " = " << value;
        }
    }
}

TEST(ServiceSettingsTest, TlsNeedsKeyAndCertificateFiles)
{
    auto config = minimalConfig();
    config->setString("service.use-ssl", "true");
    EXPECT_NE(messageOf(*config).find("service.ssl-private-key"), std::string::npos);

    config->setString("service.ssl-private-key", "server.key");
    EXPECT_NE(messageOf(*config).find("service.ssl-certificate"), std::string::npos);

    config->setString("service.ssl-certificate", "server.pem");
    const ServiceSettings s = read(*config);
    EXPECT_TRUE(s.useSsl);
    // TLS files stay relative to the working directory.
    EXPECT_EQ(s.sslPrivateKey.toString(), "server.key");
    EXPECT_EQ(s.sslCertificate.toString(), "server.pem");
}

TEST(ServiceSettingsTest, RelativePathsAreAnchoredAtTheApplicationDirectory)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"./www/", "/opt/t/bin/www/"},
        {"./www", "/opt/t/bin/www"},
        {"www/", "/opt/t/bin/www/"},
        {"../www/", "/opt/t/www/"},
        {"/srv/www", "/srv/www"},
        {"/srv/www/", "/srv/www/"},
        {"a/./b/../c/", "/opt/t/bin/a/c/"},
        {"../../../../x/", "/x/"},
        {"C:\\www\\", "/opt/t/bin/C:\\www\\"},
    };
    for (const auto& [configured, expected] : cases)
        EXPECT_EQ(makeAbsolute(kApplicationDirectory, configured).toString(), expected)
            << configured;
}

TEST(ServiceSettingsTest, WebRootIsAlwaysADirectory)
{
    const std::vector<std::pair<std::string, std::string>> cases{
        {"./www", "/opt/t/bin/www/"},
        {"./www/", "/opt/t/bin/www/"},
        {"/srv/www", "/srv/www/"},
        {"", "/opt/t/bin/"},
    };
    for (const auto& [configured, expected] : cases)
    {
        auto config = minimalConfig();
        config->setString("file-connector.path", configured);
        EXPECT_EQ(read(*config).fileSettings.path, expected) << configured;
    }
}

namespace
{
// A directory tree made for one test and removed with it.
class TempTree
{
public:
    TempTree() : root(Poco::TemporaryFile::tempName())
    {
        std::filesystem::create_directories(root);
    }
    ~TempTree() { std::filesystem::remove_all(root); }

    std::string file(const std::string& relative) const
    {
        const std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path.string();
    }

    std::string path(const std::string& relative) const { return root + "/" + relative; }

    const std::string root;
};

std::string webRootProblem(const std::string& webRoot, const std::vector<Poco::Path>& files)
{
    try
    {
        checkWebRoot(webRoot, files);
    }
    catch (const Poco::InvalidArgumentException& exc)
    {
        return exc.message();
    }
    return "";
}
}  // namespace

TEST(ServiceSettingsTest, ConfigurationFilesAreTheNearestOfEachKind)
{
    const TempTree tree;
    const Poco::Path executable(tree.path("a/b/x"));
    const std::string beside = tree.file("a/b/x.properties");
    tree.file("a/x.properties");
    const std::string json = tree.file("a/x.json");
    const std::string ini = tree.file("x.ini");
    tree.file("a/b/y.xml");

    std::vector<std::string> found;
    for (const Poco::Path& file : findConfigurationFiles(executable))
        found.push_back(file.toString());

    EXPECT_EQ(found, (std::vector<std::string>{beside, ini, json}));
    EXPECT_TRUE(findConfigurationFiles(Poco::Path(tree.path("a/b/z"))).empty());
    EXPECT_EQ(noConfigurationFile(executable), "no x.properties, .ini, .json or .xml beside " +
                                                   executable.toString() + " or in its parents");
}

TEST(ServiceSettingsTest, WebRootMustBeADirectoryWithoutTheConfiguration)
{
    const TempTree tree;
    const std::vector<Poco::Path> files{Poco::Path(tree.file("bin/tavo_service.properties"))};
    tree.file("www/index.html");
    std::filesystem::create_symlink(tree.path("bin"), tree.path("linked"));

    const std::vector<std::pair<std::string, std::string>> cases{
        {tree.path("www/"), ""},
        {tree.path("www"), ""},
        {tree.path("missing/"), "does not exist"},
        {tree.path("www/index.html/"), "is not a directory"},
        {tree.path("bin/"), "holds the configuration file"},
        {tree.root + "/", "holds the configuration file"},
        {"/", "holds the configuration file"},
        {tree.path("linked/"), "holds the configuration file"},
        {tree.path("www/../bin/"), "holds the configuration file"},
    };
    for (const auto& [webRoot, problem] : cases)
    {
        const std::string message = webRootProblem(webRoot, files);
        if (problem.empty())
            EXPECT_EQ(message, "") << webRoot;
        else
            EXPECT_EQ(message.rfind("file-connector.path: " + webRoot + " " + problem, 0), 0u)
                << webRoot << ": " << message;
    }
}
