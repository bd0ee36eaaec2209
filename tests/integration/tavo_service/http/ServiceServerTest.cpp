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
#include <Poco/Thread.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connectors/MemoryRelease.h"
#include "http/RequestMemory.h"
#include "http/ServiceServer.h"
#include "tests/support/LogCapture.h"

using namespace std::string_literals;

namespace
{
// "/ignore" reads nothing and answers "ok"; "/read3" answers the first three bytes of the
// body; "/all" answers the whole body; "/release" (reading nothing) and "/read-and-release"
// (reading the whole body) answer how often MemoryRelease gave the memory back after them.
class BodyHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit BodyHandler(std::string path) : path(std::move(path)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        std::string answer = "ok";
        if (path == "/read3")
        {
            answer.assign(3, '\0');
            request.stream().read(answer.data(), 3);
            answer.resize(request.stream().gcount());
        }
        else if (path == "/all")
        {
            answer.assign(std::istreambuf_iterator<char>(request.stream()), {});
        }
        else if (path == "/release" || path == "/read-and-release")
        {
            // How often the memory was given back after this request, by what it read.
            const std::size_t before = MemoryRelease::releases();
            if (path == "/read-and-release")
                request.stream().ignore(std::numeric_limits<std::streamsize>::max());
            MemoryRelease::afterRequestOf(0);
            answer = std::to_string(MemoryRelease::releases() - before);
        }
        response.sendBuffer(answer.data(), answer.size());
    }

private:
    std::string path;
};

// Answers the number of header fields and the whole body.
class HeadHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        const std::string answer =
            std::to_string(request.size()) + " " +
            std::string(std::istreambuf_iterator<char>(request.stream()), {});
        response.sendBuffer(answer.data(), answer.size());
    }
};

// A request with an "X-Last" field goes to HeadHandler, any other to BodyHandler.
class BodyHandlers : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override
    {
        if (request.has("X-Last"))
            return new HeadHandler;
        return new BodyHandler(request.getURI());
    }
};

const std::string kLast = "GET /all HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
const std::string kSmuggled = "GET /ignore HTTP/1.1\r\nHost: x\r\n\r\n";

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
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + data + "\r\n";
}

std::string chunked(const std::string& path, const std::string& chunks)
{
    return post(path, "Transfer-Encoding: chunked\r\n", chunks);
}

// Bytes outside printable ASCII as "\xNN", for failure messages.
std::string shown(const std::string& bytes)
{
    std::string text;
    for (const unsigned char c : bytes)
    {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        text += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : escaped;
    }
    return text;
}

// "<status> <body>" of every reply in the bytes a connection received; withConnection:
// "<status> <value of its Connection field> <body>".
std::vector<std::string> repliesIn(std::string received, bool withConnection = false)
{
    std::vector<std::string> replies;
    while (!received.empty())
    {
        const std::size_t headEnd = received.find("\r\n\r\n");
        if (headEnd == std::string::npos)
        {
            replies.push_back("incomplete: " + received);
            break;
        }
        const std::string head = received.substr(0, headEnd);
        const std::size_t lengthField = head.find("Content-Length: ");
        const std::size_t length =
            lengthField == std::string::npos
                ? 0
                : Poco::NumberParser::parse(head.substr(
                      lengthField + 16, head.find("\r\n", lengthField) - lengthField - 16));
        std::string connection;
        if (withConnection)
        {
            const std::size_t field = head.find("\r\nConnection: ");
            connection =
                field == std::string::npos
                    ? "- "
                    : head.substr(field + 14, head.find("\r\n", field + 2) - field - 14) + " ";
        }
        replies.push_back(head.substr(9, 3) + " " + connection +
                          received.substr(headEnd + 4, length));
        received.erase(0, headEnd + 4 + length);
    }
    return replies;
}

class ServiceServerTest : public ::testing::Test
{
protected:
    // The service's memory release, told of each request's body as the service installs it.
    static void SetUpTestSuite()
    {
        RequestMemory::install({MemoryRelease::startRequest, MemoryRelease::bodyRead});
    }
    static void TearDownTestSuite() { RequestMemory::install({}); }

    void SetUp() override { start(new Poco::Net::HTTPServerParams); }

    // A server with these parameters in place of the one running.
    void start(Poco::Net::HTTPServerParams::Ptr params, int bodyMinRate = 0)
    {
        if (server)
            server->stopAll();
        params->setTimeout(Poco::Timespan(3, 0));
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        server = std::make_unique<ServiceServer>(new BodyHandlers, socket, params, bodyMinRate);
        server->start();
    }

    Poco::Net::StreamSocket connect() const
    {
        Poco::Net::StreamSocket client(Poco::Net::SocketAddress("127.0.0.1", server->port()));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        return client;
    }

    void TearDown() override { server->stopAll(); }

    // Sends the bytes on one connection (then ends its sending side, with endSending) and
    // reads until the server closes it.
    std::vector<std::string> exchange(const std::string& sent, bool endSending = false,
                                      bool withConnection = false)
    {
        Poco::Net::StreamSocket client = connect();
        client.sendBytes(sent.data(), static_cast<int>(sent.size()));
        if (endSending)
            client.shutdownSend();
        return repliesIn(receivedOn(client), withConnection);
    }

    // What arrives on the connection until the server closes it.
    static std::string receivedOn(Poco::Net::StreamSocket& client)
    {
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
        return received;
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
        {"0xff in a chunk extension and a trailer",
         chunked("/all", "5;x=\xff\r\nhello\r\n0\r\nX-T: \xff\r\n\r\n") + kLast,
         {"200 hello", "200 "}},
        {"malformed chunk size ends the connection",
         chunked("/ignore", "Z\r\n" + kSmuggled) + kLast,
         {"400 "}},
        {"chunk longer than its size ends the connection",
         chunked("/all", "3\r\nabcdef\r\n0\r\n\r\n") + kLast,
         {"400 "}},
        {"bare LF ends the connection", chunked("/ignore", "5\nhello\n0\n\n") + kLast, {"400 "}},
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
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.sent), c.replies) << c.name;
}

TEST_F(ServiceServerTest, EveryHeadIsReadWholeOrRefusedAndNeverAsTwoRequests)
{
    // Four fields and a body; read whole, the first reply counts the fields and echoes the body,
    // and the next request on the connection is answered too.
    const std::string head =
        "POST /head HTTP/1.1\r\nHost: x\r\nX-Pad: abc\r\n"
        "Content-Length: 5\r\nX-Last: end\r\n\r\n";
    const std::vector<std::string> whole{"200 4 hello", "200 "};
    const std::vector<std::string> refused{"400 "};
    const std::vector<std::string> inserts{
        std::string(1, '\0'), "\x7f", "\x80", "\xff", "\r", "\n", "\r\n ", "\r\n\t"};
    int read = 0;
    // Every position before the head's last line feed: a line feed inserted there would end
    // the head and begin the body, and a fold inserted at a line's start would end it too.
    for (std::size_t position = 0; position + 1 < head.size(); ++position)
    {
        for (const std::string& insert : inserts)
        {
            if (insert.size() > 1 && position > 0 && head[position - 1] == '\n')
                continue;
            std::string sent = head;
            sent.insert(position, insert);
            const std::vector<std::string> replies = exchange(sent + "hello" + kLast);
            EXPECT_TRUE(replies == whole || replies == refused)
                << shown(insert) << " at " << position << ": " << shown(sent);
            read += replies == whole;
        }
    }
    // Bytes from 0x80 on are read as themselves in the target and in field values.
    EXPECT_GT(read, 0);
}

TEST_F(ServiceServerTest, HeadsAreReadWithinTheirLimitsOnlyAndAsBytes)
{
    const auto request = [](const std::string& line, const std::string& fields)
    { return line + "\r\nHost: x\r\n" + fields + "Content-Length: 5\r\nX-Last: end\r\n\r\nhello"; };
    const std::string post = "POST /head HTTP/1.1";
    const auto pad = [](std::size_t length, std::size_t at, char byte)
    {
        std::string value(length, 'a');
        value[at] = byte;
        return "X-Pad: " + value + "\r\n";
    };
    std::string hundred;
    for (int i = 0; i < 97; ++i)
        hundred += "F" + std::to_string(i) + ": v\r\n";
    struct Case
    {
        std::string name;
        std::string sent;
        std::vector<std::string> replies;
    };
    const std::vector<std::string> refused{"400 "};
    const std::vector<Case> cases{
        {"0xff where POCO's reader saw the end of its line buffer",
         request(post, pad(4100, 4085, '\xff')) + kLast,
         {"200 4 hello", "200 "}},
        {"0xff at the second buffer's end",
         request(post, pad(8180, 8177, '\xff')) + kLast,
         {"200 4 hello", "200 "}},
        {"0xff starting a field that hides a request",
         request(post, "X-Pad: a\r\n\xffGET /all HTTP/1.1\r\n") + kLast, refused},
        {"bare line feeds",
         "POST /head HTTP/1.1\nX: a\n\xff"
         "Content-Length: 5\nX-Last: e\n\nhello",
         refused},
        {"longest value", request(post, pad(8191, 0, 'a')) + kLast, {"200 4 hello", "200 "}},
        {"value too long", request(post, pad(8192, 0, 'a')) + kLast, refused},
        {"longest name",
         request(post, std::string(256, 'N') + ": v\r\n") + kLast,
         {"200 4 hello", "200 "}},
        {"name too long", request(post, std::string(257, 'N') + ": v\r\n") + kLast, refused},
        {"blank before the colon", request(post, "X-Pad : v\r\n") + kLast, refused},
        {"line without colon", request(post, "X-Pad\r\n") + kLast, refused},
        {"hundred and two fields",
         request(post, hundred + "F1: v\r\nF2: v\r\n") + kLast,
         {"200 102 hello", "200 "}},
        {"too many fields", request(post, hundred + "F1: v\r\nF2: v\r\nF3: v\r\n") + kLast,
         refused},
        {"longest target",
         request("POST /" + std::string(16383, 't') + " HTTP/1.1", "") + kLast,
         {"200 3 hello", "200 "}},
        {"target too long", request("POST /" + std::string(16384, 't') + " HTTP/1.1", "") + kLast,
         refused},
        {"two blanks in the request line", request("POST  /head HTTP/1.1", "") + kLast, refused},
        {"no version", request("POST /head", "") + kLast, refused},
        {"empty lines before the request line",
         "\r\n\r\n" + request(post, "") + kLast,
         {"200 3 hello", "200 "}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.sent), c.replies) << c.name;
    EXPECT_EQ(exchange("POST /head HTTP/1.1\r\nHost: x\r\nX-Last: e", true), refused)
        << "head cut off";
}

TEST_F(ServiceServerTest, AConnectionServesFurtherRequestsOnlyAsHttpSays)
{
    // Each request is followed by kLast on the same connection, which is answered ("200 Close")
    // only where the connection may carry a further request.
    const auto get = [](const std::string& version, const std::string& fields)
    { return "GET /all " + version + "\r\n" + fields + "\r\n"; };
    const std::string host = "Host: x\r\n";
    const std::vector<std::string> closed{"200 Close "};
    const std::vector<std::string> kept{"200 Keep-Alive ", "200 Close "};
    const std::vector<std::string> refused{"400 Close "};
    struct Case
    {
        std::string name;
        std::string sent;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases{
        {"HTTP/1.1", get("HTTP/1.1", host), kept},
        {"close after keep-alive", get("HTTP/1.1", host + "Connection: keep-alive, close\r\n"),
         closed},
        {"close before another option", get("HTTP/1.1", host + "Connection: close, TE\r\n"),
         closed},
        {"close in a second field",
         get("HTTP/1.1", host + "Connection: keep-alive\r\nConnection: close\r\n"), closed},
        {"close in capitals", get("HTTP/1.1", host + "Connection:  CLOSE \r\n"), closed},
        {"HTTP/1.0", get("HTTP/1.0", ""), closed},
        {"HTTP/1.0 with another option", get("HTTP/1.0", "Connection: TE\r\n"), closed},
        {"HTTP/1.0 with keep-alive", get("HTTP/1.0", host + "Connection: TE, Keep-Alive\r\n"),
         kept},
        {"HTTP/1.0 with keep-alive and close",
         get("HTTP/1.0", "Connection: keep-alive\r\nConnection: close\r\n"), closed},
        {"HTTP/1.0 with a chunked body",
         "POST /all HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunk(kSmuggled) + "0\r\n\r\n",
         refused},
        {"HTTP/1.1 without Host", get("HTTP/1.1", ""), refused},
        {"two Host fields", get("HTTP/1.1", host + host), refused},
        {"two Host fields in HTTP/1.0", get("HTTP/1.0", host + "host: y\r\n"), refused},
        {"a list in one Host field", get("HTTP/1.1", "Host: a, b\r\n"), refused},
        {"a list without blanks", get("HTTP/1.0", "Host: a,b\r\n"), refused},
        {"two words in one Host field", get("HTTP/1.1", "Host: a b\r\n"), refused},
        {"a host with its port", get("HTTP/1.1", "Host:  a:80 \r\n"), kept},
        {"an empty Host field", get("HTTP/1.1", "Host:\r\n"), kept},
        // Routed by its path, whatever the host: "/all" echoes the empty body.
        {"absolute form", "GET http://y/all HTTP/1.1\r\n" + host + "\r\n", kept},
        {"absolute form with credentials and a port",
         "GET HTTPS://u:p@y:1/all HTTP/1.1\r\n" + host + "\r\n", kept},
        {"absolute form without a path",
         "GET http://y HTTP/1.1\r\n" + host + "\r\n",
         {"200 Keep-Alive ok", "200 Close "}},
        {"a path that only looks like a scheme",
         "GET /a://all HTTP/1.1\r\n" + host + "\r\n",
         {"200 Keep-Alive ok", "200 Close "}},
        // An HTTP/1.0 client would read a 1xx reply as its answer.
        {"100-continue",
         "POST /all HTTP/1.1\r\nExpect: 100-continue\r\n" + host + "Content-Length: 2\r\n\r\nhi",
         {"100 - ", "200 Keep-Alive hi", "200 Close "}},
        {"100-continue in HTTP/1.0",
         "POST /all HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
         {"200 Close hi"}},
        {"another version of HTTP/1", get("HTTP/1.2", host), {"505 Close "}},
        {"HTTP/2", get("HTTP/2.0", host), {"505 Close "}},
        {"no HTTP version", get("abcdefgh", host), refused},
        {"version in small letters", get("http/1.1", host), refused},
        {"two-digit version", get("HTTP/1.10", host), refused},
        {"version without minor", get("HTTP/2", host), refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(c.sent + kLast, false, true), c.replies) << c.name;
}

TEST_F(ServiceServerTest, ChunkLinesAndTrailersFollowTheRulesOfTheHead)
{
    const std::vector<std::string> read{"200 hello", "200 "};
    const std::vector<std::string> refused{"400 "};
    struct Case
    {
        std::string name;
        std::string chunks;
        std::vector<std::string> replies;
    };
    const std::vector<Case> cases{
        {"extension with blanks, tab and high bytes", "5 ;a=\"b\tc\xe9\"\r\nhello\r\n0\r\n\r\n",
         read},
        {"trailer fields", "5\r\nhello\r\n0\r\nX-T: a\tb\r\nY:\r\n\r\n", read},
        {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", refused},
        {"NUL in an extension", "5;a\0b\r\nhello\r\n0\r\n\r\n"s, refused},
        {"DEL in an extension", "5;a\x7f\r\nhello\r\n0\r\n\r\n", refused},
        {"bare CR in the last chunk's line", "5\r\nhello\r\n0\r;\r\n\r\n", refused},
        {"bare CR in a trailer", "5\r\nhello\r\n0\r\nX-T: a\rb\r\n\r\n", refused},
        {"NUL in a trailer", "5\r\nhello\r\n0\r\nX-T: \0\r\n\r\n"s, refused},
        {"escape in a trailer", "5\r\nhello\r\n0\r\nX-T: \x1b\r\n\r\n", refused},
        {"trailer without colon", "5\r\nhello\r\n0\r\nX-T\r\n\r\n", refused},
        {"trailer name with a blank", "5\r\nhello\r\n0\r\nX T: a\r\n\r\n", refused},
        {"folded trailer", "5\r\nhello\r\n0\r\nX-T: a\r\n b\r\n\r\n", refused},
    };
    for (const Case& c : cases)
        EXPECT_EQ(exchange(chunked("/all", c.chunks) + kLast), c.replies) << shown(c.chunks);
}

TEST_F(ServiceServerTest, AHeadMustArriveWholeWithinTheReceiveTimeOut)
{
    // Each byte comes well within the fixture's 3 s receive time-out of the one before it, the
    // whole head in no less than 30 s: the server gives up on it long before.
    const std::string head =
        "GET /all HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'a') + "\r\n\r\n";
    Poco::Net::StreamSocket client = connect();
    std::size_t sent = 0;
    for (; sent < head.size(); ++sent)
    {
        client.sendBytes(head.data() + sent, 1);
        if (client.poll(Poco::Timespan(0, 500000), Poco::Net::Socket::SELECT_READ))
            break;
    }
    EXPECT_LT(sent, head.size());
    EXPECT_EQ(repliesIn(receivedOn(client), true), std::vector<std::string>{"408 Close "});
}

TEST_F(ServiceServerTest, ABodyMustKeepArrivingAtTheMinimumRate)
{
    start(new Poco::Net::HTTPServerParams, 100);
    // A byte each quarter second, each well within the 3 s receive time-out of the one before
    // but far below 100 bytes a second: the server gives up once the 3 s from the body's first
    // byte, and the little its bytes earned, are over, long before the whole body is sent.
    Poco::Net::StreamSocket trickling = connect();
    const std::string head = post("/all", "Content-Length: 60\r\n", "");
    trickling.sendBytes(head.data(), static_cast<int>(head.size()));
    std::size_t sent = 0;
    for (; sent < 60; ++sent)
    {
        trickling.sendBytes("x", 1);
        if (trickling.poll(Poco::Timespan(0, 250000), Poco::Net::Socket::SELECT_READ))
            break;
    }
    EXPECT_LT(sent, 60u);
    EXPECT_EQ(repliesIn(receivedOn(trickling), true), std::vector<std::string>{"400 Close "});

    // Longer than the receive time-out in coming, but faster than the minimum rate: it arrives.
    Poco::Net::StreamSocket steady = connect();
    const std::string piece(400, 'y');
    const int pieces = 10;
    const std::string steadyHead =
        post("/all", "Content-Length: " + std::to_string(pieces * piece.size()) + "\r\n", "");
    steady.sendBytes(steadyHead.data(), static_cast<int>(steadyHead.size()));
    for (int i = 0; i < pieces; ++i)
    {
        Poco::Thread::sleep(500);
        steady.sendBytes(piece.data(), static_cast<int>(piece.size()));
    }
    steady.sendBytes(kLast.data(), static_cast<int>(kLast.size()));
    std::string body;
    for (int i = 0; i < pieces; ++i)
        body += piece;
    EXPECT_EQ(repliesIn(receivedOn(steady)), (std::vector<std::string>{"200 " + body, "200 "}));
}

TEST_F(ServiceServerTest, MemoryIsGivenBackForTheBytesReadNotForTheLengthClaimed)
{
    const std::string large(MemoryRelease::threshold, 'x');
    const std::string length = "Content-Length: " + std::to_string(large.size()) + "\r\n";
    EXPECT_EQ(exchange(post("/read-and-release", length + "Connection: close\r\n", large)),
              std::vector<std::string>{"200 1"});
    // The header claims as much, but nothing of the body comes.
    EXPECT_EQ(exchange(post("/release", length, ""), true), std::vector<std::string>{"200 0"});
}

TEST_F(ServiceServerTest, ABodyCutShortIsNeverTakenForTheWholeBody)
{
    Testing::LogCapture log("ServiceConnection");
    const std::string login = R"({"command":"login"})";
    const std::string large(ServiceConnection::kMaxBufferedBody + 100, ' ');
    struct Case
    {
        std::string name;
        std::string sent;  // the connection's sending side ends after it
        std::vector<std::string> replies;
    };
    const std::vector<std::string> refused{"400 "};
    const std::vector<Case> cases{
        // Up to the buffered size the handler is never called, whether it would read or not.
        {"length, read", post("/all", "Content-Length: 200\r\n", login), refused},
        {"length, unread", post("/ignore", "Content-Length: 200\r\n", login), refused},
        {"chunked, read", chunked("/all", chunk(login + std::string(9000, ' '))), refused},
        {"chunked, unread", chunked("/ignore", chunk(login)), refused},
        {"chunked, in the last chunk's line", chunked("/all", chunk(login) + "0\r\n"), refused},
        // A longer body fails the handler's read; one that is not read is not served either:
        // the connection ends after the reply.
        {"long length, read",
         post("/all", "Content-Length: " + std::to_string(large.size() + 1) + "\r\n", large),
         refused},
        {"long length, unread",
         post("/ignore", "Content-Length: " + std::to_string(large.size() + 1) + "\r\n", large),
         {"200 ok"}},
        {"long chunked, read", chunked("/all", chunk(large)), refused},
    };
    for (const Case& c : cases)
    {
        log.clear();
        EXPECT_EQ(exchange(c.sent, true), c.replies) << c.name;
        EXPECT_EQ(log.count("cut off"), 1u) << c.name;
    }
}

TEST_F(ServiceServerTest, AConnectionFindingNoWorkerAndNoQueuePlaceIsToldTheServiceIsBusy)
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(1);
    params->setMaxQueued(1);
    start(params);
    Testing::LogCapture log("OverloadRefusal");
    const auto until = [](const std::function<bool()>& condition)
    {
        for (int i = 0; i < 3000 && !condition(); ++i)
            Poco::Thread::sleep(10);
        return condition();
    };
    // The one worker waits for the rest of this head; the queue holds the next connection.
    Poco::Net::StreamSocket served = connect();
    const std::string started = "GET /all HTTP/1.1\r\nHost: x\r\n";
    served.sendBytes(started.data(), static_cast<int>(started.size()));
    ASSERT_TRUE(until([&] { return server->currentConnections() == 1; }));
    Poco::Net::StreamSocket queued = connect();
    ASSERT_TRUE(until([&] { return server->queuedConnections() == 1; }));

    // Answered without a byte of a request.
    for (int i = 0; i < 3; ++i)
    {
        Poco::Net::StreamSocket refused = connect();
        EXPECT_EQ(receivedOn(refused),
                  "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
                  "Content-Length: 0\r\n\r\n");
    }
    const std::string rest = "Connection: close\r\n\r\n";
    served.sendBytes(rest.data(), static_cast<int>(rest.size()));
    EXPECT_EQ(repliesIn(receivedOn(served)), std::vector<std::string>{"200 "});
    queued.sendBytes(kLast.data(), static_cast<int>(kLast.size()));
    EXPECT_EQ(repliesIn(receivedOn(queued)), std::vector<std::string>{"200 "});

    // One warning at once, the others counted in the next one, a second later at the most:
    // all three while the server still runs.
    const auto counted = [&]
    {
        int refusals = 0;
        for (const std::string& text : log.texts(Poco::Message::PRIO_WARNING))
            refusals += std::stoi(text.substr(text.find(": ") + 2));
        return refusals;
    };
    EXPECT_TRUE(until([&] { return counted() == 3; }));
    server->stopAll();
    EXPECT_EQ(counted(), 3);
    EXPECT_LT(log.texts().size(), 3u);
}
