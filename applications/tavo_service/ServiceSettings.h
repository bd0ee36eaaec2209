#pragma once

#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>

#include "FileConnector.h"
#include "connectors/ConfigConnector.h"
#include "connectors/PatientConnector.h"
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
    int serverPort = 0;
    // The second port; 0 when there is none (also when it was configured equal to serverPort).
    int configPort = 0;
    int maxThreads = 0;
    int maxQueued = 0;

    JsonApiHelper::Settings jsonApiSettings;
    PatientConnector::Settings patientSettings;
    ConfigConnector::Settings configSettings;
    EdcConnector::VelmoranConnector::Settings edcSettings;
    FileConnector::Settings fileSettings;
    Notifier::SmsNotifier::Settings smsSettings;
    DataModel::AuditLog::Settings auditSettings;

    // The log directory, made absolute; "trace.log" replaces its file-name component.
    Poco::Path loggerPath;
    std::string loggerPattern;
    int loggerLevel = 0;
};

// Reads every key in its documented order. A missing required key throws
// Poco::NotFoundException naming it; a value that is no boolean or integer throws
// Poco::SyntaxException; a port, thread or queue limit out of range, or TLS switched on
// without key and certificate files, throws Poco::InvalidArgumentException naming the key.
// applicationDirectory is where relative web root and log paths are anchored.
ServiceSettings readSettings(const Poco::Util::AbstractConfiguration& config,
                             const Poco::Path& applicationDirectory);

// The configured path text made absolute against the application directory; an absolute text
// stays as it is. Only a text ending with a separator names a directory: otherwise its last
// component is a file name.
Poco::Path makeAbsolute(const Poco::Path& applicationDirectory, const std::string& configured);
