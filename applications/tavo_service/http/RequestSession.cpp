#include "http/RequestSession.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Timestamp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
// How long POCO's handshake waits for more of it before it hands the wait back.
const Poco::Timespan kHandshakeStep(0, 1000);
}  // namespace

RequestSession::RequestSession(const Poco::Net::StreamSocket& socket,
                               Poco::Net::HTTPServerParams::Ptr params, int minRate)
    : HTTPServerSession(socket, params),
      receiveTimeout(params->getTimeout()),
      keepAliveTimeout(params->getKeepAliveTimeout()),
      bodyMinRate(minRate),
      requestLimit(params->getMaxKeepAliveRequests() > 0),
      handshakePending(dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(socket.impl()) != nullptr)
{
}

bool RequestSession::hasMoreRequests()
{
    // POCO counts the requests of a connection in its own calls (canKeepAlive reads the
    // count): the first call, and every call under a request limit, are POCO's.
    if (firstRequest || requestLimit)
    {
        firstRequest = false;
        return HTTPServerSession::hasMoreRequests() && (buffered() > 0 || !closedByClient());
    }
    if (!socket().impl()->initialized() || !getKeepAlive())
        return false;
    // available() counts what TLS has decrypted already, which poll(2) cannot see.
    if (buffered() > 0 || socket().available() > 0)
        return true;
    return readable(keepAliveTimeout) && !closedByClient();
}

RequestSession::HeadDeadline::HeadDeadline(RequestSession& requestSession) : session(requestSession)
{
    session.deadline = Poco::Timestamp() + session.receiveTimeout.totalMicroseconds();
    session.deadlineKind = Deadline::head;
}

RequestSession::HeadDeadline::~HeadDeadline()
{
    session.endDeadline();
}

RequestSession::BodyDeadline::BodyDeadline(RequestSession& requestSession) : session(requestSession)
{
    if (session.bodyMinRate <= 0)
        return;
    session.deadline = started + session.receiveTimeout.totalMicroseconds();
    session.deadlineKind = Deadline::body;
}

RequestSession::BodyDeadline::~BodyDeadline()
{
    if (session.deadlineKind == Deadline::body)
        session.endDeadline();
}

void RequestSession::BodyDeadline::received(std::streamsize more)
{
    if (session.deadlineKind != Deadline::body)
        return;
    bytes += more;
    session.deadline = started + session.receiveTimeout.totalMicroseconds() +
                       bytes * Poco::Timespan::SECONDS / session.bodyMinRate;
}

void RequestSession::endDeadline()
{
    deadlineKind = Deadline::none;
    try
    {
        socket().setReceiveTimeout(receiveTimeout);
    }
    catch (...)
    {
        // The connection has failed already; it ends.
    }
}

int RequestSession::read(char* buffer, std::streamsize length)
{
    if (buffered() == 0)
        holdToDeadline();
    return HTTPServerSession::read(buffer, length);
}

void RequestSession::refill()
{
    holdToDeadline();
    peek();  // fills the buffer from the socket
}

void RequestSession::holdToDeadline()
{
    if (deadlineKind == Deadline::none)
        return;
    if (deadlineKind == Deadline::head && handshakePending)
        completeHandshake();
    socket().setReceiveTimeout(timeLeft());
}

Poco::Timespan RequestSession::timeLeft() const
{
    const Poco::Timestamp::TimeDiff left = deadline - Poco::Timestamp();
    if (left <= 0)
        throw Poco::TimeoutException(
            deadlineKind == Deadline::head
                ? "request head not complete within the receive time-out"
                : Poco::format("request body slower than %d bytes a second", bodyMinRate));
    return std::min(Poco::Timespan(left), receiveTimeout);
}

void RequestSession::completeHandshake()
{
    handshakePending = false;
    auto& secure = static_cast<Poco::Net::SecureStreamSocketImpl&>(*socket().impl());
    // POCO waits inside the handshake as long as the receive time-out for each part of it to
    // arrive (setting the socket non-blocking does not end those waits); a short one hands
    // every wait back here, to be held against the head's deadline.
    socket().setReceiveTimeout(kHandshakeStep);
    for (;;)
    {
        try
        {
            secure.completeHandshake();
            return;
        }
        catch (const Poco::TimeoutException&)
        {
            // Nothing more of the handshake yet.
        }
        if (!readable(timeLeft()))
            throw Poco::TimeoutException("TLS handshake not complete within the receive time-out");
    }
}

bool RequestSession::closedByClient()
{
    char byte = 0;
    return ::recv(socket().impl()->sockfd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool RequestSession::readable(const Poco::Timespan& timeout)
{
    pollfd descriptor{socket().impl()->sockfd(), POLLIN, 0};
    const Poco::Timestamp started;
    for (;;)
    {
        const Poco::Timespan left = timeout - Poco::Timespan(started.elapsed());
        const int ready =
            ::poll(&descriptor, 1, left > 0 ? static_cast<int>(left.totalMilliseconds()) : 0);
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            throw Poco::IOException("cannot wait for the next request", std::strerror(errno));
    }
}
