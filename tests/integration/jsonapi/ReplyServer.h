#pragma once

#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <functional>
#include <memory>
#include <string>

namespace Testing
{

// A loopback HTTP server whose every request is answered by one function, and a raw client that
// reads replies byte for byte from one keep-alive connection, so that tests see exactly what a
// reply puts on the wire.
class ReplyServer
{
public:
    using Answer = std::function<void(Poco::Net::HTTPServerResponse&)>;

    // The answer runs on the server's worker thread; it must outlive the server.
    explicit ReplyServer(Answer answer);
    ~ReplyServer();

    // Connects once; the following exchange() calls use that connection.
    void connect();
    // Sends "GET /" on the connection and returns one whole reply (headers, and the body as far
    // as its framing says: chunked, Content-Length or none).
    std::string exchange();

    // The body of a raw reply with its chunked framing removed.
    static std::string unchunk(const std::string& reply);

private:
    std::string readUntil(const std::string& end);
    std::string readCount(std::size_t count);

    Answer answer_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    Poco::Net::StreamSocket socket_;
    std::string pending_;
};

}  // namespace Testing
