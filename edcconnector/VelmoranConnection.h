#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/Session.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Poco::Net
{
class HTTPRequest;
}

namespace EdcConnector
{

// One connection to a capture server, over TLS or not, that carries one exchange at a time:
// a request written with one send, and the reply's head and body read in buffered passes. The
// read buffer and the body's bytes belong to the connection and serve its next exchange too,
// so that a kept-alive connection reads thousands of replies without allocating for each.
// A connection belongs to one thread at a time.
class VelmoranConnection
{
public:
    // What receive read of a reply's head; the body is in body().
    struct Reply
    {
        int status = 0;
        std::string reason;
        // The server keeps the connection open for a further request ("Connection: close" not
        // sent; HTTP/1.0 only with a "Connection" other than close) and the whole body was read.
        bool keepsConnection = false;
    };

    // The longest reply head read: its lines with their ends.
    static const std::size_t kMaxHead = 1 << 20;

    // A connection to host:port, not connected yet; over TLS with a non-null context, then
    // resuming the given TLS session (may be null) when it connects.
    VelmoranConnection(std::string host, Poco::UInt16 port, Poco::Net::Context::Ptr context,
                       Poco::Net::Session::Ptr resume);
    VelmoranConnection(const VelmoranConnection&) = delete;
    VelmoranConnection& operator=(const VelmoranConnection&) = delete;

    // The time-out of the connect (with its TLS handshake), of each write and of each read.
    void setTimeout(Poco::Timespan timeout);
    // Whether requests ask the server to keep the connection open (the default is not).
    void setKeepAlive(bool keepAlive) { keepAlive_ = keepAlive; }

    bool connected() const { return connected_; }
    // Whether an idle connection can no longer carry a request: anything to read on it is the
    // server's close (or bytes no request asked for), and so is an error.
    bool serverClosed() const;

    // The request's head as this connection writes it, as POCO's client session wrote it:
    // "Connection: close" added unless kept alive (HTTP/1.0 kept alive gets "Keep-Alive"),
    // the connection's host and port as "Host" unless the request has one.
    std::string head(Poco::Net::HTTPRequest& request) const;
    // What head gives for an HTTP/1.1 POST to target with only its content type and length
    // set, written without making the request: an import sends thousands.
    std::string postHead(std::string_view target, std::string_view contentType,
                         std::size_t length) const;
    // Writes the bytes (a head and its body) with one send, connecting first. When a write on
    // a kept-alive connection fails, connects once more and writes them again, as POCO's
    // client session did. Failures raise POCO's network exceptions.
    void send(std::string_view bytes);
    // Reads the reply to the request sent: its head (passing over "100 Continue" heads), and
    // for status 200 its body, framed by its chunks, its length or the connection's end.
    // Poco::Net::NoMessageException when the connection ends before the head's first byte,
    // Poco::Net::MessageException for a head that cannot be read, POCO's exceptions for a
    // failing read or a time-out.
    Reply receive();
    // The body of the last reply received, valid until the next exchange.
    std::string_view body() const { return body_; }

    // Lets go of a read buffer or a body that an exchange made larger than a design's replies
    // need, before the connection waits idle for its next exchange.
    void releaseLargeBuffers();

    // Over TLS: the connection's current TLS session when it can be resumed, else null.
    Poco::Net::Session::Ptr resumableSession() const;
    void close();

private:
    void connect();
    void sendOnce(std::string_view bytes);
    // Reads more bytes into the buffer; false at the connection's end.
    bool fill();
    // The next line (without its LF and a CR before it), reading as needed; false at the
    // connection's end before a line ended. limit: the head's bytes still allowed.
    bool nextLine(std::string_view& line, std::size_t& limit);
    void readHead(Reply& reply, bool& chunked, long long& length);
    void readBody(bool chunked, long long length, Reply& reply);
    // Appends count bytes of the connection to the body; false when it ended before.
    bool readCount(std::size_t count);
    void readChunks();

    const std::string host_;
    const Poco::UInt16 port_;
    // The "Host" value head gives a request without one.
    const std::string hostField_;
    const Poco::Net::Context::Ptr context_;
    Poco::Net::Session::Ptr resume_;
    Poco::Timespan timeout_;
    bool keepAlive_ = false;
    bool connected_ = false;
    Poco::Net::StreamSocket socket_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;  // the first unread byte in buffer_
    std::size_t end_ = 0;    // after the last byte read into buffer_
    std::string body_;
};

}  // namespace EdcConnector
