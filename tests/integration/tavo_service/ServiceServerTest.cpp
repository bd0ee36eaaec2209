// The service's HTTP server on 127.0.0.1 with handlers that read none, part or all of a
// request body: every request on a connection is found where its client put it.

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/NumberParser.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ServiceServer.h"

namespace
{
// "/ignore" reads nothing and answers "ok"; "/read3" answers the first three bytes of the
// body; "/all" answers the whole body.
class BodyHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit BodyHandler(std::string path) : path(std::move(path)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        // Stays the answer for "/ignore" and for every path not named below. The path is compared
        // whole, so a query would make it a different one.
        std::string answer = "ok";
        if (path == "/read3")
        {
            answer.assign(3, '\0');
            request.stream().read(answer.data(), 3);
            // A body shorter than three bytes leaves the rest of the buffer unfilled; gcount cuts
            // the answer to what the read delivered, so "ab" is answered as "ab".
            answer.resize(request.stream().gcount());
        }
        else if (path == "/all")
        {
            // The empty braces stand for the end-of-stream iterator; an empty body gives an empty
            // answer.
            answer.assign(std::istreambuf_iterator<char>(request.stream()), {});
        }
        // Sends a Content-Length with the body, which repliesIn needs to tell one reply from the
        // next.
        response.sendBuffer(answer.data(), answer.size());
    }

private:
    std::string path;
};

class BodyHandlers : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override
    {
        return new BodyHandler(request.getURI());
    }
};

// Ends each case. Its empty body is answered as "200 ", which shows that the connection still
// served a further request, and its "close" makes the server end the connection so that exchange
// returns.
const std::string kLast = "GET /all HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
// A complete request used as body data. Should the server take it for a request, an additional
// "200 ok" would appear among the replies.
const std::string kSmuggled = "GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n";

// Each field in fields must bring its own line end; the one added after them is the empty line
// that ends the head.
std::string post(const std::string& path, const std::string& fields, const std::string& body)
{
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

std::string withLength(const std::string& path, const std::string& body)
{
    return post(path, "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// One chunk of a chunked body.
std::string chunk(const std::string& data)
{
    // Room for 16 hexadecimal digits, the line end and the terminating zero, 19 characters in all.
    char size[20];
    // Chunk sizes are hexadecimal: "hello" becomes "5", the 33 bytes of kSmuggled become "21".
    // Empty data would give "0" and an empty line, which ends a chunked body.
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string chunked(const std::string& path, const std::string& chunks)
{
    // The chunks are sent as given, so the caller has to add the closing "0" chunk, and can also
    // send malformed ones.
    return post(path, "Transfer-Encoding: chunked\r\n", chunks);
}

// "<status> <body>" of every reply in the bytes a connection received.
std::vector<std::string> repliesIn(std::string received)
{
    std::vector<std::string> replies;
    while (!received.empty())
    {
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos)
        {
            // Bytes without a complete head are kept as an entry of their own, so that a broken
            // reply fails the comparison instead of vanishing.
            replies.push_back("incomplete: " + received);
            break;
        }
        const std::string head = received.substr(0, headEnd);
        const std::size_t lengthField = head.find("Content-Length: ");
        // The number starts 16 characters on, the length of "Content-Length: ". If the field is
        // the head's last, no line end is found after it and substr simply runs to the end of the
        // head. Without the field the body counts as empty.
        const std::size_t length =
            lengthField == std::string::npos
                ? 0
                : Poco::NumberParser::parse(head.substr(
                      lengthField + 16, head.find("\r\n", lengthField) - lengthField - 16));
        // In "HTTP/1.1 200 OK" the status stands at offset 9. An empty body leaves "200 " with its
        // trailing blank, as the expected replies have it.
        replies.push_back(head.substr(9, 3) + " " + received.substr(headEnd + 4, length));
        // Removes head, empty line and body, so the next round starts at the next reply. At least
        // four bytes go each time, so the loop ends.
        received.erase(0, headEnd + 4 + length);
    }
    return replies;
}

class ServiceServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        // Shorter than the client's ten seconds in exchange, so a server waiting for bytes that
        // never come gives up before the client does.
        params->setTimeout(Poco::Timespan(3, 0));
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        server = std::make_unique<ServiceServer>(new BodyHandlers, socket, params);
        server->start();
    }

    void TearDown() override { server->stopAll(); }

    // Sends the bytes on one connection and reads until the server closes it.
    std::vector<std::string> exchange(const std::string& sent)
    {
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server->port()));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        client.sendBytes(sent.data(), static_cast<int>(sent.size()));
        // Declared outside the try block, so the bytes received before a reset are still there to
        // be split into replies.
        std::string received;
        char buffer[65536];
        try
        {
            for (int n; (n = client.receiveBytes(buffer, sizeof buffer)) > 0;)
                received.append(buffer, n);
        }
        catch (const Poco::Net::ConnectionResetException&)
        {
            // Closed with unread bytes of ours: what came before the reset still counts.
        }
        return repliesIn(received);
    }

    std::unique_ptr<ServiceServer> server;
};
}  // namespace

TEST_F(ServiceServerTest, UnreadBodyIsNeverTakenForTheNextRequest)
{
    struct Case
    {
        std::string name;
        std::string sent;
        std::vector<std::string> replies;
    };
    // A second reply, "200 ", means that kLast was found and answered; a single one means that the
    // connection ended first. With "/read3", three of ten body bytes are read and the other seven
    // must be skipped before kLast. In the chunk that is too long, "def" stands where the line end
    // belongs, so the handler's read fails and the reply is 500. The 400 and 501 cases have heads
    // that are refused.
    const std::vector<Case> cases{
        {"unread body", withLength("/ignore", kSmuggled) + kLast, {"200 ok", "200 "}},
        {"partly read body", withLength("/read3", "abcdefghij") + kLast, {"200 abc", "200 "}},
        {"whole body", withLength("/all", "abc") + kLast, {"200 abc", "200 "}},
        {"no length: empty body", post("/all", "", "") + kLast, {"200 ", "200 "}},
        {"unread chunked body",
         chunked("/ignore", chunk("hello") + chunk(kSmuggled) + "0\r\n\r\n") + kLast,
         {"200 ok", "200 "}},
        {"chunked with extension and trailer",
         chunked("/all", "5;name=value\r\nhello\r\n1\r\n!\r\n0\r\nX-Trailer: 1\r\n\r\n") + kLast,
         {"200 hello!", "200 "}},
        {"malformed chunk size ends the connection",
         chunked("/ignore", "Z\r\n" + kSmuggled) + kLast,
         {"200 ok"}},
        {"chunk longer than its size ends the connection",
         chunked("/all", "3\r\nabcdef\r\n0\r\n\r\n") + kLast,
         {"500 "}},
        {"bare LF ends the connection", chunked("/ignore", "5\nhello\n0\n\n") + kLast, {"200 ok"}},
        {"body beyond the discard limit ends the connection",
         withLength("/ignore", std::string(ServiceConnection::kMaxDiscardedBody + 65536, 'x')) +
             kLast,
         {"200 ok"}},
        {"unreadable Content-Length",
         post("/all", "Content-Length: abc\r\n", "") + kLast,
         {"400 "}},
        {"signed Content-Length",
         post("/ignore", "Content-Length: +3\r\n", "abc") + kLast,
         {"400 "}},
        {"length and chunked at once",
         post("/ignore", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n") +
             kLast,
         {"400 "}},
        {"unsupported coding",
         post("/ignore", "Transfer-Encoding: gzip, chunked\r\n", "") + kLast,
         {"501 "}},
    };
    // Each case has a connection of its own, so one that the server ends cannot affect the next.
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.sent), c.replies) << c.name;
}
