// The handler the service makes for each route. Each route has its own maker, so that the
// handler of one interface can be put in place without touching the others or the routing.

#include <memory>

#include "FileConnector.h"
#include "HTTPRequestHandlerFactory.h"
#include "MimeMap.h"
#include "VersionConnector.h"
#include "connectors/ConfigConnector.h"
#include "connectors/JsonApiConnector.h"
#include "connectors/PatientConnector.h"
#include "edcconnector/VelmoranConfigConnector.h"
#include "edcconnector/VelmoranPatientConnector.h"
#include "notifier/SmsNotifier.h"

namespace
{
using Records = HTTPRequestHandlerFactory::Records;

// "/api/patient": the patient app's interface.
Poco::Net::HTTPRequestHandler* makePatientHandler(const Records& records)
{
    auto patient = std::make_shared<EdcConnector::VelmoranPatientConnector>(
        *records.edcSettings,
        [](const std::string& mimeType) { return MimeMap().getExtension(mimeType); });
    auto notifier = std::make_shared<Notifier::SmsNotifier>(*records.smsSettings);
    return new PatientConnector("/api/patient", patient, notifier, *records.patientSettings);
}

// "/api/config/studies/...": JSON:API access to the stored study configurations.
Poco::Net::HTTPRequestHandler* makeJsonApiHandler(const Records& records)
{
    return new JsonApiConnector(
        "/api/config/studies", "studies",
        std::make_shared<EdcConnector::VelmoranConfigConnector>(*records.edcSettings),
        *records.jsonApiSettings, records.configSettings->getTokenKey());
}

// "/api/config": the administration interface.
Poco::Net::HTTPRequestHandler* makeConfigHandler(const Records& records)
{
    return new ConfigConnector(
        "/api/config",
        std::make_shared<EdcConnector::VelmoranConfigConnector>(*records.edcSettings),
        *records.jsonApiSettings, *records.configSettings);
}

Poco::Net::HTTPRequestHandler* makeVersionHandler(const Records&)
{
    return new VersionConnector;
}

Poco::Net::HTTPRequestHandler* makeFileHandler(const Records& records)
{
    return new FileConnector(*records.fileSettings, "/");
}
}  // namespace

HTTPRequestHandlerFactory::Makers HTTPRequestHandlerFactory::defaultMakers()
{
    return Makers{makePatientHandler, makeJsonApiHandler, makeConfigHandler, makeVersionHandler,
                  makeFileHandler};
}
