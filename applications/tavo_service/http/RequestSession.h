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
    // bodyMinRate: bytes a second that a request body must average once the receive time-out
    // from its first read is over (see BodyDeadline); 0 leaves each read of a body its whole
    // receive time-out.
    RequestSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                   int bodyMinRate = 0);

    // HTTPServerSession::hasMoreRequests, with one poll(2) for the wait between requests where
    // POCO makes and drops an epoll instance each time: true when a request may be there, the
    // first within the receive time-out, a further one (keep-alive on, the request limit not
    // reached) already buffered (also inside TLS) or within the keep-alive time-out. A client
    // that ends the connection before a request, also without TLS's closing alert as many
    // HTTPS clients and port probes do, has no request: its end is no error.
    bool hasMoreRequests();

    // While it lives, the bytes that nextByte takes from the socket must all arrive within one
    // receive time-out from its construction, however the client spreads them: a read that
    // would end later throws Poco::TimeoutException. One at a time, never while a BodyDeadline
    // lives.
    class HeadDeadline
    {
    public:
        explicit HeadDeadline(RequestSession& session);
        ~HeadDeadline();

    private:
        RequestSession& session;
    };

    // While it lives, the bytes read through nextByte and read must keep arriving as one
    // request body: within the receive time-out from its construction, and one second more for
    // each bodyMinRate bytes counted by received, with no read waiting longer than the receive
    // time-out; a read that would end later throws Poco::TimeoutException. So a client that
    // sends a byte every few seconds no longer holds a worker for the whole length of its body,
    // while one that sends steadily, however long its body, keeps the connection. Without a
    // minimum rate, each read waits up to the receive time-out. One at a time, never while a
    // HeadDeadline lives.
    class BodyDeadline
    {
    public:
        explicit BodyDeadline(RequestSession& session);
        ~BodyDeadline();

        // Moves the deadline on by what bytes more of the body earn at the minimum rate.
        void received(std::streamsize bytes);

    private:
        RequestSession& session;
        Poco::Timestamp started;
        Poco::Int64 bytes = 0;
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
    // Up to length bytes; 0 when the client has closed the connection. Before a deadline while
    // there is one.
    int read(char* buffer, std::streamsize length) override;

private:
    // Fills the buffer from the socket, before the deadline while there is one.
    void refill();
    // Which deadline the reads are held to.
    enum class Deadline
    {
        none,
        head,
        body
    };

    // Sets the socket's wait for the next read from the socket to the time left before the
    // deadline while there is one.
    void holdToDeadline();
    // What is left of the deadline's time, at most the receive time-out, or
    // Poco::TimeoutException when nothing is.
    Poco::Timespan timeLeft() const;
    // Gives the socket back its wait of a whole receive time-out.
    void endDeadline();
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
    int bodyMinRate;
    // Set by a HeadDeadline or a BodyDeadline.
    Deadline deadlineKind = Deadline::none;
    Poco::Timestamp deadline;
    // The server parameters limit the requests per connection.
    bool requestLimit;
    bool firstRequest = true;
    // A TLS connection whose handshake has not been done yet.
    bool handshakePending;
};
