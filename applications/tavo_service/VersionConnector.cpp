/*
 * Answers with the version text; the content type is set first because send() writes the head
 * before the body stream is returned.
 */
#include "VersionConnector.h"

#include <Poco/Net/HTTPServerResponse.h>

void VersionConnector::handleRequest(Poco::Net::HTTPServerRequest&,
                                     Poco::Net::HTTPServerResponse& response)
{
    response.setContentType("text/json");
    std::ostream& body = response.send();
    body << "{\n  \"version\":\"" << kServiceVersion << "\"\n}";
}
