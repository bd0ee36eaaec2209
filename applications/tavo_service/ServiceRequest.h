#pragma once

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Timespan.h>

#include <istream>
#include <memory>

#include "RequestFraming.h"
#include "RequestSession.h"

// The request a handler sees: POCO's parsed request with a body stream that ends exactly
// where the framing says (an empty body when the request has neither Content-Length nor
// Transfer-Encoding, whatever its method). After the handler, the connection discards what
// the handler left unread, so that the rest of a body is never taken for the next request.
// The parsed request and the session must outlive this object.
class ServiceRequest : public Poco::Net::HTTPServerRequest
{
public:
    ServiceRequest(Poco::Net::HTTPServerRequestImpl& parsed, RequestSession& session,
                   const RequestFraming& framing);
    ~ServiceRequest() override;

    std::istream& stream() override;
    const Poco::Net::SocketAddress& clientAddress() const override;
    const Poco::Net::SocketAddress& serverAddress() const override;
    const Poco::Net::HTTPServerParams& serverParams() const override;
    Poco::Net::HTTPServerResponse& response() const override;
    bool secure() const override;

    // The connection's socket, for a handler that sends its body past the response's stream
    // (after the response's send() and a flush of that stream).
    Poco::Net::StreamSocket& socket();

    // Reads and drops what is left of the body. True when the body ended within `limit`
    // further bytes and `time`; false when it did not, or could not be read to its end (the
    // connection must then be closed).
    bool discardRest(std::streamsize limit, Poco::Timespan time);

private:
    Poco::Net::HTTPServerRequestImpl& parsed;
    std::unique_ptr<std::istream> body;
};
