#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

// The service version, as "/api/version" answers it and the start banner shows it (the CMake
// project's version).
inline constexpr const char* kServiceVersion = TAVO_SERVICE_VERSION;

// The request handler of "/api/version": every request routed to it, whatever its method,
// query or body, gets the version as a small JSON text. One object serves one request.
class VersionConnector : public Poco::Net::HTTPRequestHandler
{
public:
    // Sends "text/json" with status 200 and the body {"version":"<kServiceVersion>"} on three
    // lines, without a content length, so the server closes the connection after the body.
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
