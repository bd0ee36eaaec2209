/*
 * Turns the bytes of a session into a request that a handler can read. receiveHead must come
 * first: it parses and checks the head, then creates the body stream from the framing found there.
 * readBodyAhead, stream and discardRest dereference that stream, while bodyFailure also works
 * before it exists. The reply shares the session, and the head's method shapes it before any
 * handler runs.
 */
#include "http/ServiceRequest.h"

#include <Poco/Timestamp.h>

#include <exception>

#include "http/RequestFraming.h"
#include "http/RequestHeadReader.h"
#include "http/RequestHeadRules.h"

ServiceRequest::ServiceRequest(RequestSession& requestSession,
                               Poco::Net::HTTPServerParams::Ptr serverParams)
    : session(requestSession), params(std::move(serverParams)), answer(requestSession)
{
}

ServiceRequest::~ServiceRequest() = default;

void ServiceRequest::receiveHead()
{
    RequestHeadReader(session).read(*this);
    RequestHeadRules::check(*this);
    setURI(RequestHeadRules::originForm(getURI()));
    client = session.clientAddress();
    server = session.serverAddress();
    answer.setHeaderOnly(getMethod() == HTTP_HEAD);
    // Last, since the framing comes from the parsed fields; a throw up to here leaves body null,
    // which bodyFailure reports as no failure.
    body = std::make_unique<RequestBody>(session, RequestFraming::of(*this));
}

void ServiceRequest::readBodyAhead(std::streamsize limit)
{
    body->readAhead(limit);
}

std::string ServiceRequest::bodyFailure() const
{
    return body ? body->failure() : std::string();
}

std::istream& ServiceRequest::stream()
{
    return *body;
}

const Poco::Net::SocketAddress& ServiceRequest::clientAddress() const
{
    return client;
}

const Poco::Net::SocketAddress& ServiceRequest::serverAddress() const
{
    return server;
}

const Poco::Net::HTTPServerParams& ServiceRequest::serverParams() const
{
    return *params;
}

Poco::Net::HTTPServerResponse& ServiceRequest::response() const
{
    return answer;
}

bool ServiceRequest::secure() const
{
    return session.socket().secure();
}

Poco::Net::StreamSocket& ServiceRequest::socket()
{
    return session.socket();
}

bool ServiceRequest::discardRest(std::streamsize limit, Poco::Timespan time)
{
    if (!body->failure().empty())
        return false;
    try
    {
        // A handler's failed parse leaves failbit without having consumed the body.
        body->clear(body->rdstate() & std::ios::eofbit);
        const Poco::Timestamp started;
        char buffer[8192];
        std::streamsize discarded = 0;
        while (!body->eof())
        {
            // Tested before the read, so a body of exactly limit bytes still gets the further read
            // that shows its end. With 1048576, 128 full reads reach the limit and the 129th finds
            // the end.
            if (discarded > limit || started.elapsed() > time.totalMicroseconds())
                return false;
            body->read(buffer, sizeof buffer);
            discarded += body->gcount();
        }
        return discarded <= limit;
    }
    catch (const std::exception&)
    {
        return false;
    }
}
