/*
 * Performs one blocking HTTP round trip against the local machine, so that tests see a reply as a
 * client would. The session lives only for the call, so everything wanted from the reply is copied
 * into plain values before it ends.
 */
#include "tests/support/HttpExchange.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>

namespace Testing
{

std::string standardReason(int status)
{
    return Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status));
}

HttpReply httpExchange(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body)
{
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(port));
    // Sixty seconds without progress on the socket ends in an exception rather than a hung test.
    session.setTimeout(Poco::Timespan(60, 0));
    Poco::Net::HTTPRequest request(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
    for (const auto& [name, value] : headers)
        request.set(name, value);
    // Set after the caller's headers, so the real body size replaces a Content-Length given there.
    if (!body.empty())
        request.setContentLength(static_cast<std::streamsize>(body.size()));
    session.sendRequest(request) << body;
    Poco::Net::HTTPResponse response;
    std::istream& in = session.receiveResponse(response);
    HttpReply reply;
    // The session's stream undoes chunked framing, so the body holds only the content.
    Poco::StreamCopier::copyToString(in, reply.body);
    reply.status = static_cast<int>(response.getStatus());
    reply.reason = response.getReason();
    reply.contentType = response.getContentType();
    reply.chunked = response.getChunkedTransferEncoding();
    reply.keepAlive = response.getKeepAlive();
    // add, unlike set, keeps repeated headers as separate entries.
    for (const auto& [name, value] : response)
        reply.headers.add(name, value);
    return reply;
}

}  // namespace Testing
