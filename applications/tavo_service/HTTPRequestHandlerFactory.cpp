/*
 * Maps a request's raw target to a route and the route to a maker, which builds the handler from
 * the shared settings records. createRequestHandler logs the request, asks route() for the first
 * matching rule and calls that route's maker; a target that no rule matches goes to the file
 * maker. The makers are handed in at construction, so the routing does not depend on which
 * handlers they create.
 */
#include "HTTPRequestHandlerFactory.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/RegularExpression.h>

#include <array>
#include <utility>

namespace
{
using Route = HTTPRequestHandlerFactory::Route;

struct RouteRule
{
    Poco::RegularExpression pattern;
    Route route;
};

// Tried in this order; a pattern matches only from the target's first character to its last.
// Compiled once: matching a compiled pattern is safe from several threads.
const std::array<RouteRule, 4>& routeRules()
{
    // The studies rule must precede the config rule, whose pattern also matches
    // "/api/config/studies/7". A bare "/api/config/studies/" fails the (.+) and falls to config.
    // Since (.*) needs no separator, "/api/patients" is a patient route too.
    static const std::array<RouteRule, 4> rules{{
        {Poco::RegularExpression("(/api/patient)(.*)", 0, true), Route::patient},
        {Poco::RegularExpression("(/api/config/studies)/(.+)", 0, true), Route::jsonApi},
        {Poco::RegularExpression("(/api/config)(.*)", 0, true), Route::config},
        {Poco::RegularExpression("(/api/version)(.*)", 0, true), Route::version},
    }};
    return rules;
}
}  // namespace

HTTPRequestHandlerFactory::HTTPRequestHandlerFactory(
    const JsonApiHelper::Settings* jsonApiSettings,
    const PatientConnector::Settings* patientSettings,
    const ConfigConnector::Settings* configSettings,
    const EdcConnector::VelmoranConnector::Settings* edcSettings,
    const FileConnector::Settings* fileSettings, const Notifier::SmsNotifier::Settings* smsSettings,
    Poco::Logger& logger)
    : HTTPRequestHandlerFactory(Records{jsonApiSettings, patientSettings, configSettings,
                                        edcSettings, fileSettings, smsSettings},
                                defaultMakers(), logger)
{
}

// Copies the record pointers, not the settings behind them. Every maker must hold a callable,
// since calling an empty std::function throws.
HTTPRequestHandlerFactory::HTTPRequestHandlerFactory(const Records& settingsRecords,
                                                     Makers routeMakers, Poco::Logger& logger)
    : records(settingsRecords), makers(std::move(routeMakers)), requestLogger(logger)
{
}

Poco::Net::HTTPRequestHandler* HTTPRequestHandlerFactory::createRequestHandler(
    const Poco::Net::HTTPServerRequest& request)
{
    // Logged before the handler is made, so the line is there even if the maker throws.
    requestLogger.information(requestLine(request));
    switch (route(request.getURI()))
    {
        case Route::patient:
            return makers.patient(records);
        case Route::jsonApi:
            return makers.jsonApi(records);
        case Route::config:
            return makers.config(records);
        case Route::version:
            return makers.version(records);
        case Route::file:
            break;
    }
    return makers.file(records);
}

HTTPRequestHandlerFactory::Route HTTPRequestHandlerFactory::route(const std::string& uri)
{
    // The target is matched undecoded and with its query, so "/api/config/studies/?x" counts as a
    // jsonApi route.
    for (const RouteRule& rule : routeRules())
    {
        if (rule.pattern.match(uri, 0))
            return rule.route;
    }
    return Route::file;
}

std::string HTTPRequestHandlerFactory::requestLine(const Poco::Net::HTTPServerRequest& request)
{
    // The connection has made an absolute-form target its path (RequestHeadRules::originForm),
    // so that no authority (which may carry credentials) reaches the log.
    const std::string& uri = request.getURI();
    // Without a '?' find returns npos, and substr then keeps the whole target.
    const std::string path = uri.substr(0, uri.find('?'));
    return request.getMethod() + " from " + request.clientAddress().toString() + " @ " + path;
}
