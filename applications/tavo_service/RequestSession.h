#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>

// The server side of one connection, through which the service's own head and body readers
// take the raw bytes of its requests (POCO keeps them for its own stream classes).
class RequestSession : public Poco::Net::HTTPServerSession
{
public:
    RequestSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params);

    // HTTPServerSession::hasMoreRequests, with one poll(2) for the wait between requests where
    // POCO makes and drops an epoll instance each time: true when a request may be there, the
    // first within the receive time-out, a further one (keep-alive on, the request limit not
    // reached) already buffered (also inside TLS) or within the keep-alive time-out. A client
    // that ends the connection before a request, also without TLS's closing alert as many
    // HTTPS clients and port probes do, has no request: its end is no error.
    bool hasMoreRequests();

    // While it lives, the bytes that nextByte takes from the socket must all arrive within one
    // receive time-out from its construction, however the client spreads them: a read that
    // would end later throws Poco::TimeoutException. One at a time.
    class HeadDeadline
    {
    public:
        explicit HeadDeadline(RequestSession& session);
        ~HeadDeadline();

    private:
        RequestSession& session;
    };

    // The next byte as an unsigned value (0 to 255), or -1 when the client has closed the
    // connection. POCO's get() widens the byte 0xff to its end-of-input value instead.
    int nextByte()
    {
        if (buffered() == 0)
        {
            refill();
            if (buffered() == 0)
                return -1;
        }
        return static_cast<unsigned char>(get());
    }
    // Up to length bytes; 0 when the client has closed the connection.
    using HTTPServerSession::read;

private:
    // Fills the buffer from the socket, before the head's deadline while there is one.
    void refill();
    // What is left of the head's time, or Poco::TimeoutException when nothing is.
    Poco::Timespan timeLeft() const;
    // Takes a TLS connection through its handshake before the head's deadline, or throws
    // Poco::TimeoutException: POCO's own handshake on the first read would wait a whole
    // receive time-out for each part of it. A failed handshake passes POCO's exception.
    void completeHandshake();
    // True when the socket has something to read (or has failed) within the time-out.
    bool readable(const Poco::Timespan& timeout);
    // True when the client has closed its side and sent nothing more.
    bool closedByClient();

    Poco::Timespan receiveTimeout;
    Poco::Timespan keepAliveTimeout;
    // Set by a HeadDeadline.
    bool headDeadlineSet = false;
    Poco::Timestamp headDeadline;
    // The server parameters limit the requests per connection.
    bool requestLimit;
    bool firstRequest = true;
    // A TLS connection whose handshake has not been done yet.
    bool handshakePending;
};
