#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

// The server side of one connection, through which the service's own body readers take the
// raw bytes that follow a request's header (POCO keeps them for its own stream classes).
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

    // One byte, or std::char_traits<char>::eof() when the client has closed the connection.
    using HTTPServerSession::get;
    // Up to length bytes; 0 when the client has closed the connection.
    using HTTPServerSession::read;

private:
    // True when the socket has something to read (or has failed) within the time-out.
    bool readable(const Poco::Timespan& timeout);
    // True when the client has closed its side and sent nothing more.
    bool closedByClient();

    Poco::Timespan keepAliveTimeout;
    // The server parameters limit the requests per connection.
    bool requestLimit;
    bool firstRequest = true;
};
