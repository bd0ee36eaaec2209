#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>

#include <functional>
#include <string>

#include "FileConnector.h"
#include "connectors/ConfigConnector.h"
#include "connectors/PatientConnector.h"
#include "edcconnector/VelmoranConnector.h"
#include "jsonapi/JsonApiHelper.h"
#include "notifier/SmsNotifier.h"

// Chooses the request handler for each request by its raw target and creates a new one for
// that request alone, after writing one request line to the log. Each server has its own
// factory; all of them read the same settings records, which tavo_service owns and which
// must outlive every factory and every handler made from it.
class HTTPRequestHandlerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    // The records the handlers and their connectors are built from; only read.
    struct Records
    {
        const JsonApiHelper::Settings* jsonApiSettings;
        const PatientConnector::Settings* patientSettings;
        const ConfigConnector::Settings* configSettings;
        const EdcConnector::VelmoranConnector::Settings* edcSettings;
        const FileConnector::Settings* fileSettings;
        const Notifier::SmsNotifier::Settings* smsSettings;
    };

    // Makes the handler of one route for one request; the server deletes what it returns.
    // A maker must not return null and may be called on several threads at once.
    using Maker = std::function<Poco::Net::HTTPRequestHandler*(const Records&)>;

    struct Makers
    {
        Maker patient;
        Maker jsonApi;
        Maker config;
        Maker version;
        Maker file;
    };

    enum class Route
    {
        patient,
        jsonApi,
        config,
        version,
        file
    };

    // The service's own handlers; the request lines go to requestLogger (the application's
    // logger), which must outlive the factory.
    HTTPRequestHandlerFactory(const JsonApiHelper::Settings* jsonApiSettings,
                              const PatientConnector::Settings* patientSettings,
                              const ConfigConnector::Settings* configSettings,
                              const EdcConnector::VelmoranConnector::Settings* edcSettings,
                              const FileConnector::Settings* fileSettings,
                              const Notifier::SmsNotifier::Settings* smsSettings,
                              Poco::Logger& requestLogger = Poco::Logger::get("Application"));
    HTTPRequestHandlerFactory(const Records& records, Makers makers, Poco::Logger& requestLogger);

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override;

    // The route of a raw request target: the first of "/api/patient", "/api/config/studies/"
    // followed by at least one character, "/api/config" and "/api/version" that begins it,
    // otherwise the static files.
    static Route route(const std::string& uri);

    // "<method> from <client address> @ <path>": the raw path without the query (which can
    // carry passwords); the log escapes it (EscapingChannel).
    static std::string requestLine(const Poco::Net::HTTPServerRequest& request);

    // The service's own handler for each route.
    static Makers defaultMakers();

private:
    Records records;
    Makers makers;
    Poco::Logger& requestLogger;
};
