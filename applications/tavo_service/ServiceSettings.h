#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>
#include <vector>

#include "FileConnector.h"
#include "connectors/ConfigConnector.h"
#include "connectors/PatientConnector.h"
#include "connectors/StudyDatabaseLease.h"
#include "datamodel/AuditLog.h"
#include "edcconnector/VelmoranConnector.h"
#include "jsonapi/JsonApiHelper.h"
#include "notifier/SmsNotifier.h"

// Everything the service reads from its configuration, read once at start-up and only read
// afterwards. The settings records are handed to the request handlers by const pointer.
struct ServiceSettings
{
    bool useSsl = false;
    // Relative TLS paths stay relative to the working directory.
    Poco::Path sslPrivateKey;
    Poco::Path sslCertificate;
    Poco::Path sslRootCertificate;
    // The address both servers listen on; the wildcard address is every IPv4 interface.
    Poco::Net::IPAddress serverAddress;
    int serverPort = 0;
    // The second port; 0 when there is none (also when it was configured equal to serverPort).
    int configPort = 0;
    int maxThreads = 0;
    int maxQueued = 0;
    // Seconds a client gets for its request head (with its TLS handshake), and for each read
    // of a body.
    int receiveTimeout = 0;
    // Bytes a second a request body must average once the receive time-out from its first
    // read is over; 0: none.
    int bodyMinRate = 0;

    JsonApiHelper::Settings jsonApiSettings;
    PatientConnector::Settings patientSettings;
    ConfigConnector::Settings configSettings;
    EdcConnector::VelmoranConnector::Settings edcSettings;
    FileConnector::Settings fileSettings;
    Notifier::SmsNotifier::Settings smsSettings;
    DataModel::AuditLog::Settings auditSettings;
    // Kept in the audit log's database.
    StudyDatabaseLease::Settings leaseSettings;

    // The log directory of "trace.log", made absolute; a directory whether or not it was
    // configured with a separator at its end.
    Poco::Path loggerPath;
    std::string loggerPattern;
    int loggerLevel = 0;

    // What the operator is told after the start banner: each key of the configuration that no
    // part of the service reads (the "logging.", "openSSL.", "application." and "system." keys
    // are POCO's), and a "config-connector.token-key" shorter than 32 bytes. Values are never
    // quoted: they may be passwords.
    std::vector<std::string> warnings;
};

// Reads every key in its documented order, and notes the warnings. A missing required key throws
// Poco::NotFoundException naming it; a value that is no boolean or decimal integer throws
// Poco::SyntaxException; an empty text where none can work (a key without a default, a
// database name, ...), a port, thread or queue limit, log level or JSON indent out of range, a
// capture-server host that is a URL, a listening address that is no IP address, or TLS switched
// on without key and certificate files, throws Poco::InvalidArgumentException naming the key.
// Every key is read before the first of these failures is thrown. applicationDirectory is
// where relative web root and log paths are anchored; both always end with a separator.
ServiceSettings readSettings(const Poco::Util::AbstractConfiguration& config,
                             const Poco::Path& applicationDirectory);

// The warnings readSettings notes, also for a configuration it refuses: so that a start that
// fails on a missing "notifier.sms.smtp-host" names the misspelt key beside it as well.
std::vector<std::string> configurationWarnings(const Poco::Util::AbstractConfiguration& config,
                                               const Poco::Path& applicationDirectory);

// The configured path text made absolute against the application directory; an absolute text
// stays as it is. Only a text ending with a separator names a directory: otherwise its last
// component is a file name.
Poco::Path makeAbsolute(const Poco::Path& applicationDirectory, const std::string& configured);

// The configuration files of an executable, as POCO looks for them: <base name>.properties,
// .ini, .json and .xml (in that order, each the first found), in the executable's directory
// or the nearest of its parents. Every file found is read.
std::vector<Poco::Path> findConfigurationFiles(const Poco::Path& executable);

// A configuration file that begins with a UTF-8 byte-order mark (as some editors save one),
// read as POCO's loadConfiguration reads the file by its extension, but without the mark, which
// POCO would take for the first bytes of the first key. Null when the file begins with none.
Poco::AutoPtr<Poco::Util::AbstractConfiguration> readWithoutByteOrderMark(const Poco::Path& file);

// Why the start stops when findConfigurationFiles found nothing: which names were looked for
// and where.
std::string noConfigurationFile(const Poco::Path& executable);
