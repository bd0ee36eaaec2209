/*
 * Checks how a configuration becomes ServiceSettings and what is verified on disk at startup. Most
 * tests start from minimalConfig, change a key or two, and pass the result through read, or
 * through messageOf when a refusal is expected. Exact message texts are compared in many places,
 * so rewording a message in the service means changing it here too. The later tests build real
 * directories in a TempTree and call the startup checks directly, with problemOf turning an
 * exception into text.
 */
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
#include "StartupChecks.h"

namespace
{
// The slash at the end makes Poco::Path take "bin" as a directory; without it "bin" would be a
// file name. The absolute paths expected below are built on this one.
const Poco::Path kApplicationDirectory("/opt/t/bin/");

// The keys without a default. They must match those set by minimalConfig: a key missing there
// makes read throw in nearly every test, and a key missing here is not tested as required. The
// spelling "smpt" belongs to the keys.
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
    // AutoPtr takes over the reference that new creates. Each call makes a new object, so a test
    // can change its configuration without touching another's.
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

// Binds the application directory, so that tests differ in their configuration alone.
ServiceSettings read(const Poco::Util::AbstractConfiguration& config)
{
    return readSettings(config, kApplicationDirectory);
}

// Returns the exception's name and message, as in "Syntax error: service.server-port: ...". An
// accepted configuration gives "no exception", which matches no expected message, so a missing
// refusal fails the comparison. Exceptions from outside POCO pass through and fail the test.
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
    // Without TLS the file paths may stay empty; with it, the private key and certificate become
    // required.
    EXPECT_EQ(s.sslPrivateKey.toString(), "");
    EXPECT_EQ(s.sslCertificate.toString(), "");
    EXPECT_EQ(s.sslRootCertificate.toString(), "");
    EXPECT_TRUE(s.serverAddress.isWildcard());
    EXPECT_EQ(s.serverAddress.family(), Poco::Net::AddressFamily::IPv4);
    EXPECT_EQ(s.serverPort, 8080);
    // Zero stands for no second port, and the file settings carry the same number further down.
    EXPECT_EQ(s.configPort, 0);
    EXPECT_EQ(s.maxThreads, 16);
    EXPECT_EQ(s.maxQueued, 16);
    EXPECT_EQ(s.receiveTimeout, 10);
    EXPECT_EQ(s.bodyMinRate, 500);

    EXPECT_EQ(s.jsonApiSettings.jsonApiPrefix, "");
    // The database host and port are copied into several records, so the same default is expected
    // in each of them.
    EXPECT_EQ(s.jsonApiSettings.getHost(), "localhost");
    EXPECT_EQ(s.jsonApiSettings.getPort(), 27017);
    EXPECT_EQ(s.jsonApiSettings.jsonIndent, 2);
    EXPECT_EQ(s.patientSettings.host, "localhost");
    EXPECT_EQ(s.patientSettings.port, 27017);
    EXPECT_EQ(s.patientSettings.jsonIndent, 2);
    EXPECT_EQ(s.configSettings.host, "localhost");
    EXPECT_EQ(s.configSettings.port, 27017);
    // No token key is configured here, so its length is all that can be compared.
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

    // The configured "./www/" has been resolved against the application directory.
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
    // This port is unsigned, unlike the others, hence the suffix; comparing it with a signed
    // literal would mix signedness.
    EXPECT_EQ(s.auditSettings.port, 27017u);
    EXPECT_EQ(s.auditSettings.database, "AUDIT");
    EXPECT_EQ(s.auditSettings.collection, "audit-log");
    // The leases live in the audit database unless configured otherwise through the audit key;
    // there is no separate value for them in this test.
    EXPECT_EQ(s.leaseSettings.database, "AUDIT");
    // The default lease is three times the default wait, which keeps the defaults clear of the
    // warning given below twice the wait.
    EXPECT_EQ(s.leaseSettings.leaseSeconds, 30);
    EXPECT_EQ(s.leaseSettings.waitSeconds, 10);

    // The default is a "log/" directory under the application directory. An empty configured value
    // means something else: the application directory itself.
    EXPECT_EQ(s.loggerPath.toString(), "/opt/t/bin/log/");
    EXPECT_EQ(s.loggerPattern, "%Y-%m-%d %H:%M:%S %v[48] : %t");
    EXPECT_EQ(s.loggerLevel, 6);
}

TEST(ServiceSettingsTest, ConfiguredValuesReachTheirRecords)
{
    auto config = minimalConfig();
    // These two keys feed five records, which the loops below visit in turn.
    config->setString("db.server-url", "mongo.test");
    config->setString("db.server-port", "27999");
    config->setString("config-connector.jsonapi-prefix", "https://front.test");
    // Differs from the default of 2, which shows below that the patient settings do not follow
    // this key.
    config->setString("config-connector.json-indent", "4");
    config->setString("config-connector.token-key", "shared secret");
    config->setString("edc-connector.velmoran.server-scheme", "https");
    config->setString("edc-connector.velmoran.server-port", "8443");
    config->setString("edc-connector.velmoran.timeout", "5");
    config->setString("edc-connector.velmoran.keep-alive", "4");
    config->setString("service.config-port", "9090");
    config->setString("service.receive-timeout", "2");
    config->setString("service.body-min-rate", "0");
    config->setString("audit-log.database-name", "A2");
    config->setString("audit-log.collection-name", "entries");
    config->setString("db.study-lease-time", "5");
    // Zero is a valid wait, the lowest one accepted, and must not be replaced by the default of
    // 10.
    config->setString("db.study-lock-wait", "0");

    const ServiceSettings s = read(*config);

    // Pointers let the loop visit the strings in place; a list of std::string would copy them.
    for (const std::string* host :
         {&s.jsonApiSettings.host, &s.patientSettings.host, &s.configSettings.host,
          &s.edcSettings.dbHost, &s.auditSettings.host})
        EXPECT_EQ(*host, "mongo.test");
    // The list needs one element type, so the unsigned audit port is cast to int.
    for (int port : {s.jsonApiSettings.port, s.patientSettings.port, s.configSettings.port,
                     s.edcSettings.dbPort, static_cast<int>(s.auditSettings.port)})
        EXPECT_EQ(port, 27999);
    EXPECT_EQ(s.jsonApiSettings.jsonApiPrefix, "https://front.test");
    EXPECT_EQ(s.jsonApiSettings.jsonIndent, 4);
    EXPECT_EQ(s.configSettings.getTokenKey(), "shared secret");
    // The indent configured above belongs to the JSON API alone, so this one keeps its default.
    EXPECT_EQ(s.patientSettings.jsonIndent, 2);
    EXPECT_EQ(s.edcSettings.scheme, "https");
    EXPECT_EQ(s.edcSettings.port, 8443);
    EXPECT_EQ(s.edcSettings.timeout, 5);
    EXPECT_EQ(s.edcSettings.keepAlive, 4);
    EXPECT_EQ(s.configPort, 9090);
    // The file settings take their port from service.config-port; no key of their own is set here.
    EXPECT_EQ(s.fileSettings.port, 9090);
    EXPECT_EQ(s.receiveTimeout, 2);
    EXPECT_EQ(s.bodyMinRate, 0);
    EXPECT_EQ(s.auditSettings.database, "A2");
    EXPECT_EQ(s.auditSettings.collection, "entries");
    // audit-log.database-name moves the leases along with the audit log.
    EXPECT_EQ(s.leaseSettings.database, "A2");
    EXPECT_EQ(s.leaseSettings.leaseSeconds, 5);
    EXPECT_EQ(s.leaseSettings.waitSeconds, 0);
}

TEST(ServiceSettingsTest, KeysNothingReadsAndShortTokenKeysAreWarnedAbout)
{
    // Seven unknown keys are set, but three are reported: those beginning with "logging.",
    // "openSSL.", "application." and "system." are left alone. A known key does not cover what
    // lies beneath it, so "db.server-url.x" is reported.
    auto config = minimalConfig();
    // The baseline must be free of warnings, or those expected below could not be put down to the
    // keys added here.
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
    // One byte short of the 32 that the warning asks for.
    config->setString("config-connector.token-key", std::string(31, 'k'));
    // Unknown keys come in sorted order, not in the order they were set, and the token key's
    // warning follows them. The vector comparison depends on that order.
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
    // Exactly 32 bytes is enough, so the fourth warning goes and the three about unknown keys
    // remain.
    config->setString("config-connector.token-key", std::string(32, 'k'));
    EXPECT_EQ(read(*config).warnings.size(), 3u);
}

TEST(ServiceSettingsTest, ALeaseNotWellAboveTheLockWaitIsWarnedAbout)
{
    // The numbers in the text are the configured lease of 15 s and the default wait of 10 s, as
    // the test sets no wait.
    const std::string warning =
        "db.study-lease-time (15 s) is not well above db.study-lock-wait (10 s): a holder of a "
        "study that stalls for 15 s loses it to a request still waiting for it; give the lease "
        "at least 2 times the wait";
    // The limit is 2 * 10 = 20 s: a lease of 15 s is below it, 20 s lies exactly on it and is
    // accepted, and 30 s is the default written out.
    for (const auto& [lease, warnings] :
         {std::pair{"15", std::vector<std::string>{warning}}, {"20", {}}, {"30", {}}})
    {
        auto config = minimalConfig();
        config->setString("db.study-lease-time", lease);
        EXPECT_EQ(read(*config).warnings, warnings) << lease;
    }
}

TEST(ServiceSettingsTest, ShippedConfigurationsHoldNoUnreadKey)
{
    // Whoever runs the tests must set this variable to the source tree. The assertion below ends
    // the test when it is unset, because building a std::string from a null pointer is undefined.
    const char* source = std::getenv("TAVO_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    for (const std::string name : {"tavo_service.properties.example", "demo.properties"})
    {
        Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> config =
            new Poco::Util::PropertyFileConfiguration(std::string(source) + "/packaging/" + name);
        // read throws on a missing required key or a bad value, so the shipped files must also be
        // complete and valid, not just free of unknown keys.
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
            // Reached when read did not throw. It records the failure and lets the loop go on to
            // the remaining keys.
            ADD_FAILURE() << key << " was not required";
        }
        catch (const Poco::NotFoundException& exc)
        {
            // message() leaves out the exception's name, so the text is the bare key. Another
            // exception type is not caught here and fails the test.
            EXPECT_EQ(exc.message(), key);
        }
    }
}

TEST(ServiceSettingsTest, IntegersAreDecimal)
{
    auto config = minimalConfig();
    // A leading zero does not mean octal: "0080" is 80, and "010" below is 10 where octal would
    // give 8. A plus sign is accepted as well.
    config->setString("service.server-port", "0080");
    config->setString("service.max-threads", "+12");
    config->setString("service.config-port", "010");
    const ServiceSettings s = read(*config);
    EXPECT_EQ(s.serverPort, 80);
    EXPECT_EQ(s.maxThreads, 12);
    EXPECT_EQ(s.configPort, 10);
    // The prefix of a hexadecimal number is refused, not read as 0 with the rest dropped.
    config->setString("service.server-port", "0x50");
    EXPECT_EQ(messageOf(*config), "Syntax error: service.server-port: 0x50 is no decimal integer");
}

TEST(ServiceSettingsTest, EmptyTextsThatCannotWorkAreRefusedNamingTheKey)
{
    // Two endings are expected. A required key "has no default"; an optional one is answered with
    // the default that applies when the key is left out, so changing a default changes its message
    // here.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"edc-connector.velmoran.server-url",
         "edc-connector.velmoran.server-url is empty; it "
         "has no default"},
        {"file-connector.path", "file-connector.path is empty; it has no default"},
        {"notifier.sms.smtp-host", "notifier.sms.smtp-host is empty; it has no default"},
        {"notifier.sms.smpt-pass", "notifier.sms.smpt-pass is empty; it has no default"},
        {"notifier.sms.sms-from", "notifier.sms.sms-from is empty; it has no default"},
        {"db.server-url", "db.server-url is empty; leave the key out for its default 'localhost'"},
        {"audit-log.database-name",
         "audit-log.database-name is empty; leave the key out for its default 'AUDIT'"},
        {"audit-log.collection-name",
         "audit-log.collection-name is empty; leave the key out for its default 'audit-log'"},
        {"edc-connector.velmoran.tavo-path",
         "edc-connector.velmoran.tavo-path is empty; leave the key out for its default "
         "'/scripts/tavo.velmoran/webui/tavo.p'"},
        {"service.logger-pattern",
         "service.logger-pattern is empty; leave the key out for its default '%Y-%m-%d "
         "%H:%M:%S %v[48] : %t'"},
        {"service.server-address",
         "service.server-address is empty; leave the key out for its default '0.0.0.0'"},
    };
    for (const auto& [key, message] : cases)
    {
        // A new configuration per case, since an empty value left from the previous case could be
        // the one reported.
        auto config = minimalConfig();
        config->setString(key, "");
        EXPECT_EQ(messageOf(*config), "Invalid argument: " + message) << key;
    }
    // Empty is a value of its own for these.
    auto config = minimalConfig();
    // These are set together, as a single read without an exception covers them all.
    for (const char* key :
         {"service.ssl-private-key", "service.ssl-root-certificate",
          "config-connector.jsonapi-prefix", "config-connector.token-key", "service.logger-path",
          "notifier.sms.sms-user", "notifier.sms.sms-pass"})
        config->setString(key, "");
    EXPECT_NO_THROW(read(*config));
}

TEST(ServiceSettingsTest, CaptureServerHostIsAHostNameOrAddressOnly)
{
    // Accepted hosts come back exactly as written: capitals, a final dot and an underscore
    // survive, and an IPv6 address stands without brackets.
    for (const std::string host : {"edc.example.org", "EDC-1.example.org.", "localhost", "edc_host",
                                   "127.0.0.1", "::1", "fe80::1"})
    {
        auto config = minimalConfig();
        config->setString("edc-connector.velmoran.server-url", host);
        EXPECT_EQ(read(*config).edcSettings.host, host);
    }
    // The expected messages are put together from these pieces: prefix, the host as given, then
    // the reason with its advice.
    const std::string prefix = "Invalid argument: edc-connector.velmoran.server-url: ";
    const std::string scheme = "the scheme in edc-connector.velmoran.server-scheme";
    const std::string port = "the port in edc-connector.velmoran.server-port";
    const std::string paths =
        "the script paths in edc-connector.velmoran.tavo-path and edc-connector.velmoran.dtp-path";
    const std::vector<std::pair<std::string, std::string>> refused{
        {"http://127.0.0.1:8090", " is no host name or address; give " + scheme + ", " + port},
        {"https://edc.example.org", " is no host name or address; give " + scheme},
        {"edc.example.org:8443", " is no host name or address; give " + port},
        {"edc.example.org/scripts", " is no host name or address; give " + paths},
        {"http://edc:80/x/y.p",
         " is no host name or address; give " + scheme + ", " + port + ", " + paths},
        {"edc example", " is no host name or address"},
        {"[::1]", " is no host name or address"},
        {"-edc", " is no host name or address"},
    };
    for (const auto& [host, why] : refused)
    {
        auto config = minimalConfig();
        config->setString("edc-connector.velmoran.server-url", host);
        EXPECT_EQ(messageOf(*config), prefix + host + why);
    }
}

TEST(ServiceSettingsTest, ServerAddressIsAnIpAddress)
{
    // IPv4 and IPv6 are both accepted, including their wildcard addresses, and must print again as
    // they were given.
    for (const std::string address : {"127.0.0.1", "0.0.0.0", "::1", "::"})
    {
        auto config = minimalConfig();
        config->setString("service.server-address", address);
        EXPECT_EQ(read(*config).serverAddress.toString(), address);
    }
    // A name is not looked up, a port is not split off, and 256 does not fit in one part of an
    // IPv4 address.
    for (const std::string address : {"localhost", "127.0.0.1:8080", "256.0.0.1"})
    {
        auto config = minimalConfig();
        config->setString("service.server-address", address);
        EXPECT_EQ(messageOf(*config), "Invalid argument: service.server-address: " + address +
                                          " is no IPv4 or IPv6 address");
    }
}

TEST(ServiceSettingsTest, WarningsAreFoundAlsoWhenTheConfigurationIsRefused)
{
    // A misspelt required key, and a wrong value read before the keys that follow it.
    auto config = minimalConfig();
    // Removing the key and adding its misspelling leaves a required key absent, yet the bad port
    // is what gets reported, because it is read first.
    config->remove("notifier.sms.smtp-host");
    config->setString("notifier.sms.smtp-hots", "smtp.test");
    config->setString("service.server-port", "0x50");
    config->setString("logging.loggers.root.level", "debug");
    EXPECT_EQ(messageOf(*config), "Syntax error: service.server-port: 0x50 is no decimal integer");
    // Works on the same configuration that read has just refused. The "logging." key gives no
    // warning, so the misspelt key is the only entry.
    EXPECT_EQ(configurationWarnings(*config, kApplicationDirectory),
              std::vector<std::string>{"configuration key 'notifier.sms.smtp-hots' is unknown: no "
                                       "part of the service reads it"});
}

TEST(ServiceSettingsTest, SecondPortEqualToMainPortMeansNone)
{
    auto config = minimalConfig();
    // With both ports equal, 8181 stays the main port and the second becomes 0, the same as when
    // it is not configured. The file settings follow the second port and so become 0 too.
    config->setString("service.server-port", "8181");
    config->setString("service.config-port", "8181");

    const ServiceSettings s = read(*config);

    EXPECT_EQ(s.serverPort, 8181);
    EXPECT_EQ(s.configPort, 0);
    EXPECT_EQ(s.fileSettings.port, 0);
}

TEST(ServiceSettingsTest, ValuesThatAreNoBooleanOrIntegerAreRefused)
{
    // A number must fill the whole value: "27017x", "1.5" and "- 1" each have something left over
    // or in between. 99999999999 does not fit in a 32-bit int. An empty port is a syntax error
    // here, unlike the empty texts refused as invalid arguments.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"service.use-ssl", "maybe"},
        {"service.server-port", "x"},
        {"db.server-port", "27017x"},
        {"notifier.sms.smtp-port", ""},
        {"service.logger-level", "info"},
        // POCO's getInt would take these as hexadecimal.
        {"service.server-port", "0x50"},
        {"service.max-threads", "0X10"},
        {"service.max-queued", "1.5"},
        {"db.server-port", "99999999999"},
        {"service.config-port", "- 1"},
    };
    for (const auto& [key, value] : cases)
    {
        auto config = minimalConfig();
        config->setString(key, value);
        EXPECT_THROW(read(*config), Poco::SyntaxException) << key << " = " << value;
        // rfind with position 0 matches at the start or not at all, so this checks the beginning
        // of the message; what follows the key is left open.
        EXPECT_EQ(messageOf(*config).rfind("Syntax error: " + key + ": ", 0), 0u) << key;
    }
}

TEST(ServiceSettingsTest, LimitsOutOfRangeStopTheStartNamingTheKey)
{
    // The values are well-formed integers, so they get past the syntax check and fail on their
    // range. Many lie one step outside it: 65536 for a port, 3601 for a time in seconds. The
    // second port has 0 as a legal value, which is why its row uses -1 while the main port's uses
    // 0.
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
        {"service.receive-timeout", "0"},
        {"service.receive-timeout", "3601"},
        {"service.body-min-rate", "-1"},
        {"service.body-min-rate", "100000001"},
        {"config-connector.json-indent", "-1"},
        {"config-connector.json-indent", "17"},
        {"db.server-port", "0"},
        {"db.server-port", "65536"},
        {"db.study-lease-time", "0"},
        {"db.study-lease-time", "3601"},
        {"db.study-lock-wait", "-1"},
        {"db.study-lock-wait", "3601"},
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
        // Searches for the key alone, since the wording of the range after it is not fixed by this
        // test. The message is printed on failure to show what came instead.
        EXPECT_NE(message.find("Invalid argument: " + key), std::string::npos)
            << key << " = " << value << ": " << message;
    }

    auto config = minimalConfig();
    // The highest main port goes together with the lowest second port and the smallest thread and
    // queue limits. The two ports differ, so the rule for equal ports does not apply.
    config->setString("service.server-port", "65535");
    config->setString("service.config-port", "1");
    config->setString("service.max-threads", "1");
    config->setString("service.max-queued", "1");
    EXPECT_NO_THROW(read(*config));
    // The lowest and highest accepted value per key. Together with the refused rows above, this
    // pins the limits from both sides: an indent of 16 passes and 17 does not.
    for (const auto& [key, lowest, highest] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"service.logger-level", "1", "8"},
             {"service.receive-timeout", "1", "3600"},
             {"service.body-min-rate", "0", "100000000"},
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
            // Each bound gets a configuration of its own, so that a refusal can be put down to
            // this one value.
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
    // The private key is asked for first; once it is given, the missing certificate is reported.
    // The root certificate is never set here, and the final read still succeeds, so it is
    // optional.
    EXPECT_NE(messageOf(*config).find("service.ssl-private-key"), std::string::npos);

    config->setString("service.ssl-private-key", "server.key");
    EXPECT_NE(messageOf(*config).find("service.ssl-certificate"), std::string::npos);

    config->setString("service.ssl-certificate", "server.pem");
    // Both names are present now, so read returns instead of throwing.
    const ServiceSettings s = read(*config);
    EXPECT_TRUE(s.useSsl);
    // TLS files stay relative to the working directory.
    EXPECT_EQ(s.sslPrivateKey.toString(), "server.key");
    EXPECT_EQ(s.sslCertificate.toString(), "server.pem");
}

TEST(ServiceSettingsTest, RelativePathsAreAnchoredAtTheApplicationDirectory)
{
    // A slash at the end is kept or left out as configured, and "." and ".." are resolved in the
    // text: "a/./b/../c/" becomes "a/c/". Going up stops at the root, so four steps from the
    // three-level "/opt/t/bin/" still give "/x/". Backslashes and a drive letter have no meaning
    // here and stay part of a name.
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

TEST(ServiceSettingsTest, WebRootAndLogPathAreAlwaysDirectories)
{
    // In contrast to makeAbsolute, a missing final slash is added here. Even "..", taken from
    // "/opt/t/bin/", gives the directory "/opt/t/".
    const std::vector<std::pair<std::string, std::string>> cases{
        {"./www", "/opt/t/bin/www/"},
        {"./www/", "/opt/t/bin/www/"},
        {"/srv/www", "/srv/www/"},
        {"..", "/opt/t/"},
    };
    for (const auto& [configured, expected] : cases)
    {
        auto config = minimalConfig();
        // Both keys get the same value because the same rule holds for both, so one expected text
        // serves the two checks below.
        config->setString("file-connector.path", configured);
        config->setString("service.logger-path", configured);
        const ServiceSettings s = read(*config);
        EXPECT_EQ(s.fileSettings.path, expected) << configured;
        EXPECT_EQ(s.loggerPath.toString(), expected) << configured;
    }
    auto config = minimalConfig();
    // An empty log path resolves to the application directory itself, not to the "log/" below it
    // that applies when the key is absent.
    config->setString("service.logger-path", "");
    EXPECT_EQ(read(*config).loggerPath.toString(), "/opt/t/bin/");
}

namespace
{
// A directory tree made for one test and removed with it.
class TempTree
{
public:
    // tempName only makes up a name, so the directory has to be created in the body.
    TempTree() : root(Poco::TemporaryFile::tempName())
    {
        std::filesystem::create_directories(root);
    }
    // Removes symbolic links themselves without following them, so a link made inside the tree
    // does no harm outside it.
    ~TempTree() { std::filesystem::remove_all(root); }

    // Creates the file with its missing parent directories and returns its full path. The content
    // is the single byte "x", which a later test uses to tell that a log was left as it was.
    std::string file(const std::string& relative) const
    {
        const std::filesystem::path path = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(path.parent_path());
        // The unnamed stream is closed at the end of this statement, so the byte is on disk before
        // the path is returned.
        std::ofstream(path) << "x";
        return path.string();
    }

    // Just joins the text and creates nothing. A final slash in the argument is kept, which
    // matters to callers that turn the result into a directory path.
    std::string path(const std::string& relative) const { return root + "/" + relative; }

    // Has no slash at the end. Tests that need the root as a directory append one.
    const std::string root;
};

// The display text of what check throws, or "" when it throws nothing.
template <typename Check>
std::string problemOf(Check check)
{
    // An empty result means that the check passed. Only POCO exceptions become text; others pass
    // through and fail the test.
    try
    {
        check();
    }
    catch (const Poco::Exception& exc)
    {
        return exc.displayText();
    }
    return "";
}
}  // namespace

TEST(ServiceSettingsTest, ConfigurationFilesAreTheNearestOfEachKind)
{
    const TempTree tree;
    // Only a path to start from: no file "x" is created. Its base name "x" decides which
    // configuration files count.
    const Poco::Path executable(tree.path("a/b/x"));
    // The search goes upwards separately for each extension. "a/b/x.properties" hides
    // "a/x.properties", while the .json is found one level up and the .ini two levels up.
    const std::string beside = tree.file("a/b/x.properties");
    tree.file("a/x.properties");
    const std::string json = tree.file("a/x.json");
    const std::string ini = tree.file("x.ini");
    // Lies beside the executable but has another base name, so it must not be found.
    tree.file("a/b/y.xml");

    std::vector<std::string> found;
    for (const Poco::Path& file : findConfigurationFiles(executable))
        found.push_back(file.toString());

    // The result is ordered by extension, not by distance: the .ini from the top of the tree comes
    // before the nearer .json.
    EXPECT_EQ(found, (std::vector<std::string>{beside, ini, json}));
    // The files in the tree are named after "x" or "y", so an executable "z" finds none of them.
    EXPECT_TRUE(findConfigurationFiles(Poco::Path(tree.path("a/b/z"))).empty());
    EXPECT_EQ(noConfigurationFile(executable), "no x.properties, .ini, .json or .xml beside " +
                                                   executable.toString() + " or in its parents");
}

TEST(ServiceSettingsTest, AByteOrderMarkIsNoPartOfTheFirstKey)
{
    const TempTree tree;
    // The three bytes of the UTF-8 byte order mark. Left in place, they would become part of the
    // first key or stand before the opening bracket or tag.
    const std::string mark = "\xEF\xBB\xBF";
    const std::vector<std::pair<std::string, std::string>> files{
        {"x.properties", "service.server-address = 127.0.0.1\n"},
        {"x.ini", "[service]\nserver-address = 127.0.0.1\n"},
        {"x.json", R"({"service": {"server-address": "127.0.0.1"}})"},
        {"x.xml", "<config><service><server-address>127.0.0.1</server-address></service></config>"},
    };
    for (const auto& [name, text] : files)
    {
        const std::string file = tree.path(name);
        // Opening the stream truncates the file, so the second write below replaces the marked
        // text with the plain one.
        std::ofstream(file) << mark << text;
        // Returns a configuration for a file that begins with the mark, and null for one that does
        // not, as the last check in the loop shows.
        const auto config = readWithoutByteOrderMark(Poco::Path(file));
        ASSERT_FALSE(config.isNull()) << name;
        // The default is empty so that a key not found fails the comparison, with the file's name,
        // instead of throwing.
        EXPECT_EQ(config->getString("service.server-address", ""), "127.0.0.1") << name;
        std::ofstream(file) << text;
        EXPECT_TRUE(readWithoutByteOrderMark(Poco::Path(file)).isNull()) << name;
    }
}

TEST(ServiceSettingsTest, WebRootMustBeADirectoryWithoutTheConfiguration)
{
    const TempTree tree;
    // The configuration file lies in "bin", so "bin" and every directory above it must be refused
    // as web root.
    const std::vector<Poco::Path> files{Poco::Path(tree.file("bin/tavo_service.properties"))};
    tree.file("www/index.html");
    // A second name for "bin", to show that links are resolved before the comparison.
    std::filesystem::create_symlink(tree.path("bin"), tree.path("linked"));

    // An empty problem means the root is accepted, with or without a final slash. Being above the
    // file is enough for a refusal, as the tree's root and "/" show, and neither a link nor ".."
    // hides it.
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
        // The message must start with the web root as it was configured, not in its resolved form,
        // so that it can be found in the configuration.
        const std::string message = problemOf([&] { checkWebRoot(webRoot, files); });
        if (problem.empty())
            EXPECT_EQ(message, "") << webRoot;
        else
            EXPECT_EQ(message.rfind(
                          "Invalid argument: file-connector.path: " + webRoot + " " + problem, 0),
                      0u)
                << webRoot << ": " << message;
    }
}

TEST(ServiceSettingsTest, LogDirectoryIsMadeAndMustTakeTheLogFile)
{
    const TempTree tree;
    // None of the three directories exists yet, so the missing parents must be made as well.
    const Poco::Path nested(tree.path("a/b/log/"));
    EXPECT_EQ(problemOf([&] { prepareLogDirectory(nested); }), "");
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("a/b/log")));
    // Checked without leaving a file, and an existing log is left as it is.
    EXPECT_TRUE(std::filesystem::is_empty(tree.path("a/b/log")));
    // Holds one byte. The second call must succeed with the log present, and the size checked
    // afterwards shows that it was neither truncated nor added to.
    const std::string log = tree.file("a/b/log/trace.log");
    EXPECT_EQ(problemOf([&] { prepareLogDirectory(nested); }), "");
    EXPECT_EQ(std::filesystem::file_size(log), 1u);

    // A plain file used as a parent directory makes the creation fail whatever rights the user
    // has.
    const std::string file = tree.file("plain");
    // Compares the beginning of the message up to the colon; the reason after it is left open.
    EXPECT_EQ(
        problemOf([&] { prepareLogDirectory(Poco::Path(file + "/log/")); })
            .rfind("Invalid argument: service.logger-path: " + file + "/log/ cannot be made: ", 0),
        0u);
    // Not writable, even for root.
    EXPECT_EQ(problemOf([&] { prepareLogDirectory(Poco::Path("/sys/")); })
                  .rfind("Invalid argument: service.logger-path: /sys/ is not writable: ", 0),
              0u);
    // Makes "trace.log" a directory, so the log file cannot be opened although its parent
    // directory is writable. Here the system's reason is compared too.
    tree.file("taken/trace.log/x");
    EXPECT_EQ(problemOf([&] { prepareLogDirectory(Poco::Path(tree.path("taken/"))); }),
              "Invalid argument: service.logger-path: " + tree.path("taken/") +
                  " is not writable: Is a directory");
}

TEST(ServiceSettingsTest, DirectoriesOfPocoLogChannelsAreMade)
{
    const TempTree tree;
    const std::string file = tree.file("plain");
    // Starts empty, because the check looks at logging channels and needs none of the service's
    // required keys.
    Poco::AutoPtr<Poco::Util::MapConfiguration> config = new Poco::Util::MapConfiguration;
    // This channel has no path and must be passed over without complaint.
    config->setString("logging.channels.console.class", "ConsoleChannel");
    config->setString("logging.channels.file.class", "FileChannel");
    // The path names the log file, so only the directory around it is to be made; the file itself
    // must not appear.
    config->setString("logging.channels.file.path", tree.path("poco/log/trace.log"));
    EXPECT_EQ(problemOf([&] { prepareLogChannelDirectories(*config); }), "");
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("poco/log")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("poco/log/trace.log")));

    // The first channel stays configured, so each later call also shows that a directory which
    // already exists is no obstacle.
    config->setString("logging.channels.other.path", file + "/trace.log");
    EXPECT_EQ(problemOf([&] { prepareLogChannelDirectories(*config); })
                  .rfind("Invalid argument: logging.channels.other.path: " + file +
                             "/trace.log cannot be made: ",
                         0),
              0u);
    // An empty path is refused in its own words, before the question of whether it is absolute.
    config->setString("logging.channels.other.path", "");
    EXPECT_EQ(problemOf([&] { prepareLogChannelDirectories(*config); }),
              "Invalid argument: logging.channels.other.path is empty");
    // The working directory would decide where it goes ("/" under --daemon).
    config->setString("logging.channels.other.path", "relative/trace.log");
    EXPECT_EQ(problemOf([&] { prepareLogChannelDirectories(*config); }),
              "Invalid argument: logging.channels.other.path: relative/trace.log is not "
              "absolute: give the whole path (${application.dir} is the executable's directory)");
    // The refusal must come before anything is created, so no directory may have appeared in the
    // working directory.
    EXPECT_FALSE(std::filesystem::exists("relative"));
}
