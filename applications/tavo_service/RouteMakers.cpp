// The handler the service makes for each route. Each route has its own maker, so that the
// handler of one interface can be put in place without touching the others or the routing.

#include <memory>

#include "FileConnector.h"
#include "HTTPRequestHandlerFactory.h"
#include "NotAvailableHandler.h"
#include "VersionConnector.h"
#include "connectors/ConfigConnector.h"
#include "edcconnector/VelmoranConfigConnector.h"

namespace
{
using Records = HTTPRequestHandlerFactory::Records;

// "/api/patient": the patient app's interface.
Poco::Net::HTTPRequestHandler* makePatientHandler(const Records&)
{
    return new NotAvailableHandler;
}

// "/api/config/studies/...": JSON:API access to the stored study configurations.
Poco::Net::HTTPRequestHandler* makeJsonApiHandler(const Records&)
{
    return new NotAvailableHandler;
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
