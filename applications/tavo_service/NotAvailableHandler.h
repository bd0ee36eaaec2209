#pragma once

#include <Poco/Net/HTTPRequestHandler.h>

// Answers a route whose handler this build does not have yet: status 501 and the JSON body
// {"error":{"message":"not available"}}.
class NotAvailableHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;
};
