#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>

#include <istream>
#include <memory>
#include <string>

#include "http/RequestBody.h"
#include "http/RequestSession.h"
#include "http/ServiceResponse.h"

// One request of a ServiceConnection as a handler sees it: the head as RequestHeadReader read
// it, a body stream that ends exactly where the framing says (an empty body when the request
// has neither Content-Length nor Transfer-Encoding, whatever its method), and its reply. After
// the handler, the connection discards what the handler left unread, so that the rest of a
// body is never taken for the next request. The session must outlive this object.
class ServiceRequest : public Poco::Net::HTTPServerRequest
{
public:
    ServiceRequest(RequestSession& session, Poco::Net::HTTPServerParams::Ptr params);
    ~ServiceRequest() override;

    // Reads the head and the framing of its body; before any other operation but reply(). Throws
    // Poco::Net::NoMessageException when the client ended the connection before a request,
    // Poco::TimeoutException when the head did not arrive within the receive time-out (to be
    // answered 408), UnsupportedVersionException for a version other than HTTP/1.0 and 1.1
    // (505), Poco::NotImplementedException for a transfer coding the service does not decode
    // (501) and Poco::Net::MessageException for a head or framing that is malformed or breaks
    // RequestHeadRules (400).
    void receiveHead();
    // Reads the body ahead (see RequestBody::readAhead) and throws as its reads would.
    void readBodyAhead(std::streamsize limit);
    // Why the body ended before its framing says, as RequestBody::failure; empty when it did
    // not.
    std::string bodyFailure() const;

    std::istream& stream() override;
    const Poco::Net::SocketAddress& clientAddress() const override;
    const Poco::Net::SocketAddress& serverAddress() const override;
    const Poco::Net::HTTPServerParams& serverParams() const override;
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override;

    // The response, as the connection sets it up and hands it to the handler.
    ServiceResponse& reply() { return answer; }
    // The connection's socket, for a handler that sends its body past the response's stream
    // (after the response's send() and a flush of that stream).
    Poco::Net::StreamSocket& socket();

    // Reads and drops what is left of the body. True when the body ended within `limit`
    // further bytes and `time`; false when it did not, or could not be read to its end (the
    // connection must then be closed).
    bool discardRest(std::streamsize limit, Poco::Timespan time);

private:
    RequestSession& session;
    Poco::Net::HTTPServerParams::Ptr params;
    Poco::Net::SocketAddress client;
    Poco::Net::SocketAddress server;
    // The base class hands the response out from a const operation.
    mutable ServiceResponse answer;
    std::unique_ptr<RequestBody> body;
};
