// The request handler factory and the error handler inside a real POCO server on 127.0.0.1,
// with stand-in handlers in place of the service's own.

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ErrorHandler.h"
#include "HTTPRequestHandlerFactory.h"
#include "tests/support/LogCapture.h"

namespace
{
using Records = HTTPRequestHandlerFactory::Records;
// The factory writes its request lines to the logger of this name and the fixture's capture
// listens on the same one; with two different names the capture would stay empty.
const char* const kRequestLogName = "FactoryServerTest.requests";

// Answers with a fixed text, or runs a callable that may throw.
class StubHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit StubHandler(std::function<std::string()> answer) : answer(std::move(answer)) {}

    void handleRequest(Poco::Net::HTTPServerRequest&,
                       Poco::Net::HTTPServerResponse& response) override
    {
        // The answer is computed before anything is sent, so an exception from the callable leaves
        // handleRequest with no reply begun.
        const std::string body = answer();
        response.sendBuffer(body.data(), body.size());
    }

private:
    std::function<std::string()> answer;
};

// Starts a real server for each test, with the fixture itself holding what the makers record. The
// makers run on server threads and keep a pointer to the fixture, so the server has to stop before
// the other members go.
class FactoryServerTest : public ::testing::Test
{
protected:
    FactoryServerTest() : requestLog(kRequestLogName) {}

    void SetUp() override
    {
        // POCO keeps one error handler for the whole process; it is set before the server starts
        // so that the first worker thread already reports to it.
        Poco::ErrorHandler::set(&ErrorHandler::instance());
        HTTPRequestHandlerFactory::Makers makers;
        makers.patient = stub("patient");
        makers.jsonApi = stub("jsonapi");
        makers.config = stub("config");
        makers.version = stub("version");
        // Reads fileAnswer anew at each request, so a test can change it while the server runs.
        // Unlike the makers from stub(), this one neither counts its handlers nor records the
        // log's length.
        makers.file = [this](const Records&) -> Poco::Net::HTTPRequestHandler*
        { return new StubHandler(fileAnswer); };
        // Port 0 lets the system pick a free port; session() asks the server which one it got.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        server = std::make_unique<Poco::Net::HTTPServer>(
            new HTTPRequestHandlerFactory(Records{}, makers, Poco::Logger::get(kRequestLogName)),
            socket, new Poco::Net::HTTPServerParams);
        server->start();
    }

    void TearDown() override { server->stopAll(true); }

    // A maker that counts its handlers and records how many request lines existed when it ran.
    HTTPRequestHandlerFactory::Maker stub(const std::string& kind)
    {
        return [this, kind](const Records&) -> Poco::Net::HTTPRequestHandler*
        {
            ++handlersMade;
            // The current request's line is included only if the factory logs before it calls the
            // maker: the first request then records 1, not 0. The vector has no lock, so requests
            // must come one at a time and tests read it after the replies.
            linesSeenByMaker.push_back(requestLog.texts().size());
            return new StubHandler([kind] { return kind; });
        };
    }

    std::string get(Poco::Net::HTTPClientSession& session, const std::string& uri,
                    Poco::Net::HTTPResponse& response)
    {
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, uri,
                                       Poco::Net::HTTPMessage::HTTP_1_1);
        session.sendRequest(request);
        std::ostringstream body;
        // Reads the body to its end, which the session needs before it can carry the next request
        // on the same connection.
        Poco::StreamCopier::copyStream(session.receiveResponse(response), body);
        return body.str();
    }

    Poco::Net::HTTPClientSession session() const
    {
        return Poco::Net::HTTPClientSession("127.0.0.1", server->port());
    }

    Testing::LogCapture requestLog;
    std::atomic<int> handlersMade{0};
    std::vector<size_t> linesSeenByMaker;
    std::function<std::string()> fileAnswer = [] { return std::string("file"); };
    // Declared last and so destroyed first, while the log capture and the callables its handlers
    // use still exist.
    std::unique_ptr<Poco::Net::HTTPServer> server;
};
}  // namespace

TEST_F(FactoryServerTest, EachRequestOnOneConnectionGetsItsOwnHandlerAfterItsRequestLine)
{
    Poco::Net::HTTPClientSession client = session();
    // One connection for all five requests keeps the client's port the same, so a single address
    // fits every log line checked below.
    client.setKeepAlive(true);
    Poco::Net::HTTPResponse response;

    // The query carries a password; the first log line expected below ends at the path, without
    // it.
    EXPECT_EQ(get(client, "/api/patient/validate?patient-password=S3cret", response), "patient");
    // One segment more or less decides the handler: "/api/config/studies/x" goes to jsonApi,
    // "/api/config/studies" itself to config.
    EXPECT_EQ(get(client, "/api/config/studies/x", response), "jsonapi");
    EXPECT_EQ(get(client, "/api/config/studies", response), "config");
    EXPECT_EQ(get(client, "/api/version?x", response), "version");
    // Paths are matched with their case, so "/API" is no API path and falls to the file maker.
    EXPECT_EQ(get(client, "/API/patient", response), "file");

    // Five requests but four counted handlers, as the file maker does not count.
    EXPECT_EQ(handlersMade, 4);
    EXPECT_EQ(linesSeenByMaker, (std::vector<size_t>{1, 2, 3, 4}));
    const std::vector<std::string> lines = requestLog.texts();
    ASSERT_EQ(lines.size(), 5u);
    // The client's own end of the connection is what the server sees as its peer, so the port is
    // read from the socket.
    const std::string clientAddress =
        "127.0.0.1:" + std::to_string(client.socket().address().port());
    EXPECT_EQ(lines[0], "GET from " + clientAddress + " @ /api/patient/validate");
    EXPECT_EQ(lines[3], "GET from " + clientAddress + " @ /api/version");
    EXPECT_EQ(lines[4], "GET from " + clientAddress + " @ /API/patient");
    for (const Poco::Message& message : requestLog.messages())
        EXPECT_EQ(message.getPriority(), Poco::Message::PRIO_INFORMATION);
}

TEST_F(FactoryServerTest, ExceptionsEscapingAHandlerReachTheErrorHandler)
{
    struct Case
    {
        std::function<std::string()> thrower;
        std::string line;
    };
    // One case for each kind of exception: a POCO one is logged with its display text, a standard
    // one with what(), and anything else, here an int, with a fixed text.
    const std::vector<Case> cases{
        {[]() -> std::string { throw Poco::NotFoundException("x"); }, "exception : Not found: x"},
        // The log's channel escapes the text (EscapingChannel); the handler passes it whole.
        {[]() -> std::string { throw std::runtime_error("broken\nline"); },
         "exception : broken\nline"},
        {[]() -> std::string { throw 42; }, "exception : ... unknown ..."},
    };
    for (const Case& c : cases)
    {
        // A new capture for each case keeps the message of the case before out of the count of
        // exactly one.
        Testing::LogCapture errors("ErrorHandler");
        // Must be set before the request goes out, since the worker thread copies it when it makes
        // the handler.
        fileAnswer = c.thrower;
        Poco::Net::HTTPClientSession client = session();
        Poco::Net::HTTPResponse response;
        try
        {
            get(client, "/some/file", response);
        }
        catch (const Poco::Exception&)
        {
            // The server may end the connection without a reply.
        }
        // The error handler runs on the worker thread after the connection ends.
        for (int i = 0; i < 200 && errors.messages().empty(); ++i)
            Poco::Thread::sleep(10);
        // The wait above ends after 200 rounds of 10 ms, about two seconds; if nothing was logged
        // by then, the size check stops the test before messages[0] is touched.
        const auto messages = errors.messages();
        ASSERT_EQ(messages.size(), 1u) << c.line;
        EXPECT_EQ(messages[0].getText(), c.line);
        EXPECT_EQ(messages[0].getPriority(), Poco::Message::PRIO_ERROR);
    }
}
