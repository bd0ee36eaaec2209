#include "RequestSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Timestamp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace
{
// How long POCO's handshake waits for more of it before it hands the wait back.
const Poco::Timespan kHandshakeStep(0, 1000);
}  // namespace

RequestSession::RequestSession(const Poco::Net::StreamSocket& socket,
                               Poco::Net::HTTPServerParams::Ptr params)
    : HTTPServerSession(socket, params),
      receiveTimeout(params->getTimeout()),
      keepAliveTimeout(params->getKeepAliveTimeout()),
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
    session.headDeadline = Poco::Timestamp() + session.receiveTimeout.totalMicroseconds();
    session.headDeadlineSet = true;
}

RequestSession::HeadDeadline::~HeadDeadline()
{
    session.headDeadlineSet = false;
    try
    {
        session.socket().setReceiveTimeout(session.receiveTimeout);
    }
    catch (...)
    {
        // The connection has failed already; it ends.
    }
}

void RequestSession::refill()
{
    if (headDeadlineSet)
    {
        if (handshakePending)
            completeHandshake();
        socket().setReceiveTimeout(timeLeft());
    }
    peek();  // fills the buffer from the socket
}

Poco::Timespan RequestSession::timeLeft() const
{
    const Poco::Timestamp::TimeDiff left = headDeadline - Poco::Timestamp();
    if (left <= 0)
        throw Poco::TimeoutException("request head not complete within the receive time-out");
    return Poco::Timespan(left);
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
