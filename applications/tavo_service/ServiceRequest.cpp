/*
 * Gives handlers a request whose body stream is chosen by the framing, and later drains what they
 * left of it. Connection details are passed through from POCO's parsed request, while the body is
 * read straight from the session. discardRest() belongs after the handler, since it consumes the
 * same stream.
 */
#include "ServiceRequest.h"

#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Timestamp.h>

#include "ChunkedBody.h"

namespace
{
std::unique_ptr<std::istream> makeBody(RequestSession& session, const RequestFraming& framing)
{
    switch (framing.kind)
    {
        case RequestFraming::Kind::chunked:
            return std::make_unique<ChunkedBody>(session);
        case RequestFraming::Kind::length:
            return std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(session, framing.length);
        case RequestFraming::Kind::none:
            break;
    }
    // An empty stream rather than none: a handler that reads meets the end at once, and bytes of a
    // following request stay in the session.
    return std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(session, 0);
}
}  // namespace

ServiceRequest::ServiceRequest(Poco::Net::HTTPServerRequestImpl& parsedRequest,
                               RequestSession& session, const RequestFraming& framing)
    : parsed(parsedRequest), body(makeBody(session, framing))
{
    // Copies method, URI, version and fields into this object, whose inherited getters read its
    // own data.
    Poco::Net::HTTPRequest::operator=(parsedRequest);
}

ServiceRequest::~ServiceRequest() = default;

std::istream& ServiceRequest::stream()
{
    return *body;
}

const Poco::Net::SocketAddress& ServiceRequest::clientAddress() const
{
    return parsed.clientAddress();
}

const Poco::Net::SocketAddress& ServiceRequest::serverAddress() const
{
    return parsed.serverAddress();
}

const Poco::Net::HTTPServerParams& ServiceRequest::serverParams() const
{
    return parsed.serverParams();
}

Poco::Net::HTTPServerResponse& ServiceRequest::response() const
{
    return parsed.response();
}

bool ServiceRequest::secure() const
{
    return parsed.secure();
}

Poco::Net::StreamSocket& ServiceRequest::socket()
{
    return parsed.socket();
}

bool ServiceRequest::discardRest(std::streamsize limit, Poco::Timespan time)
{
    if (body->bad())
        return false;
    // A handler's failed parse leaves failbit without having consumed the body.
    body->clear(body->rdstate() & std::ios::eofbit);
    const Poco::Timestamp started;
    char buffer[8192];
    std::streamsize discarded = 0;
    while (!body->eof())
    {
        // Checked between reads, so one buffer may overshoot: with a limit of 1048576, 128 full
        // reads reach it exactly, and a further read decides whether the body ends there.
        if (discarded > limit || started.elapsed() > time.totalMicroseconds())
            return false;
        body->read(buffer, sizeof buffer);
        discarded += body->gcount();
        if (body->bad())
            return false;
    }
    return discarded <= limit;
}
