#pragma once

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>

// The server side of one connection, through which the service's own body readers take the
// raw bytes that follow a request's header (POCO keeps them for its own stream classes).
class RequestSession : public Poco::Net::HTTPServerSession
{
public:
    RequestSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params)
        : HTTPServerSession(socket, params)
    {
    }

    // One byte, or std::char_traits<char>::eof() when the client has closed the connection.
    using HTTPServerSession::get;
    // Up to length bytes; 0 when the client has closed the connection.
    using HTTPServerSession::read;
};
