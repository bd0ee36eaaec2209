#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <string>

// The service version, as "/api/version" answers it and the start banner shows it.
inline constexpr const char* kServiceVersion = "2.0.7";

// The request handler of "/api/version": every request routed to it, whatever its method,
// query or body, gets the version as a small JSON text. One object serves one request.
class VersionConnector : public Poco::Net::HTTPRequestHandler
{
public:
    explicit VersionConnector(const std::string& basePath);

    // Sends "text/json" with status 200 and the body {"version":"2.0.7"} on three lines,
    // without a content length, so the server closes the connection after the body.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    Poco::Logger& logger;
    std::string basePath;
};
