/*
 * Sends one fixed reply without looking at the request; status and content type are set first
 * because sendBuffer sends the header along with the body.
 */
#include "NotAvailableHandler.h"

#include <Poco/Net/HTTPServerResponse.h>

void NotAvailableHandler::handleRequest(Poco::Net::HTTPServerRequest&,
                                        Poco::Net::HTTPServerResponse& response)
{
    static const std::string body = R"({"error":{"message":"not available"}})";
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
    response.setContentType("application/json");
    response.sendBuffer(body.data(), body.size());
}
