#include "tests/integration/jsonapi/ReplyServer.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>

namespace Testing
{

namespace
{

class AnswerHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit AnswerHandler(const ReplyServer::Answer& answer) : answer_(answer) {}
    void handleRequest(Poco::Net::HTTPServerRequest&,
                       Poco::Net::HTTPServerResponse& response) override
    {
        answer_(response);
    }

private:
    const ReplyServer::Answer& answer_;
};

class AnswerFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit AnswerFactory(const ReplyServer::Answer& answer) : answer_(answer) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override
    {
        return new AnswerHandler(answer_);
    }

private:
    const ReplyServer::Answer& answer_;
};

std::size_t headerValueAsSize(const std::string& headers, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = Poco::toLower(headers).find(Poco::toLower(key));
    if (at == std::string::npos)
        return 0;
    const std::size_t start = at + key.size();
    return Poco::NumberParser::parseUnsigned(
        headers.substr(start, headers.find("\r\n", start) - start));
}

}  // namespace

ReplyServer::ReplyServer(Answer answer) : answer_(std::move(answer))
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setKeepAlive(true);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new AnswerFactory(answer_), listener, params);
    server_->start();
}

ReplyServer::~ReplyServer()
{
    socket_.close();
    server_->stopAll(true);
}

void ReplyServer::connect()
{
    socket_.connect(Poco::Net::SocketAddress("127.0.0.1", server_->port()));
    socket_.setReceiveTimeout(Poco::Timespan(10, 0));
}

std::string ReplyServer::readUntil(const std::string& end)
{
    std::size_t at;
    while ((at = pending_.find(end)) == std::string::npos)
    {
        char buffer[4096];
        const int got = socket_.receiveBytes(buffer, sizeof buffer);
        if (got <= 0)
            throw Poco::IOException("connection closed before " + end);
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    std::string result = pending_.substr(0, at + end.size());
    pending_.erase(0, at + end.size());
    return result;
}

std::string ReplyServer::readCount(std::size_t count)
{
    while (pending_.size() < count)
    {
        char buffer[4096];
        const int got = socket_.receiveBytes(buffer, sizeof buffer);
        if (got <= 0)
            throw Poco::IOException("connection closed inside a body");
        pending_.append(buffer, static_cast<std::size_t>(got));
    }
    std::string result = pending_.substr(0, count);
    pending_.erase(0, count);
    return result;
}

std::string ReplyServer::exchange()
{
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket_.sendBytes(request.data(), static_cast<int>(request.size()));
    std::string reply = readUntil("\r\n\r\n");
    if (Poco::toLower(reply).find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos)
        reply += readUntil("\r\n0\r\n\r\n");
    else
        reply += readCount(headerValueAsSize(reply, "Content-Length"));
    return reply;
}

std::string ReplyServer::unchunk(const std::string& reply)
{
    std::string body;
    std::size_t at = reply.find("\r\n\r\n") + 4;
    while (true)
    {
        const std::size_t lineEnd = reply.find("\r\n", at);
        const std::size_t size = Poco::NumberParser::parseHex(reply.substr(at, lineEnd - at));
        if (size == 0)
            return body;
        body += reply.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

}  // namespace Testing
