// The static file server inside the service's HTTP server on 127.0.0.1, plain and over TLS:
// every reply it sends, header and body, is byte for byte the one that POCO's own
// HTTPServerResponse::sendFile gives for the same file.

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/RegularExpression.h>
#include <Poco/TemporaryFile.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FileConnector.h"
#include "MimeMap.h"
#include "StaticFile.h"
#include "http/ServiceServer.h"
#include "tests/support/TestCertificates.h"

namespace
{
// Requests below this prefix get POCO's reply, all others the FileConnector's, both from the same
// server and the same files.
const std::string kReference = "/reference";

// What the file server did before it sent files itself: POCO's sendFile, after the same
// steps for the default file (no-cache headers) and for a missing file (404, then the
// default file with 200).
class ReferenceHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit ReferenceHandler(std::string root) : root(std::move(root)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override
    {
        // Drops the query, the prefix and the slash after it: "/reference/2k.css?v=2" has the path
        // "/reference/2k.css", and substr(11) leaves "2k.css". A bare "/reference" is one
        // character too short for that and substr would throw, so the slash must be there.
        std::string name = Poco::URI(request.getURI()).getPath().substr(kReference.size() + 1);
        // The later status replaces the 404, so a client asking for a missing file sees 200 and
        // the default page.
        if (!Poco::File(root + name).exists())
        {
            response.setContentType("text/html");
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
            name = "index.html";
        }
        // Checked after the name may have been replaced, so the fallback for a missing file gets
        // the no-cache headers too.
        if (name == "index.html")
            FileConnector::setNoCacheHeaders(response);
        response.sendFile(root + name, MimeMap().getMimeType(root + name));
    }

private:
    std::string root;
};

class Handlers : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit Handlers(FileConnector::Settings settings) : settings(std::move(settings)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest& request) override
    {
        // rfind with position 0 can match only at the start, which makes it a prefix test that
        // does not search the rest of the URI.
        if (request.getURI().rfind(kReference, 0) == 0)
            return new ReferenceHandler(settings.path);
        return new FileConnector(settings, "/");
    }

private:
    FileConnector::Settings settings;
};

// Sizes around the 64 KB block of the TLS path and POCO's 4 KB stream buffer.
const std::vector<std::pair<std::string, std::size_t>> kFiles{
    {"index.html", 120}, {"empty.css", 0},          {"one.js", 1},
    {"2k.css", 2048},    {"200k.js", 200 * 1024},   {"block.png", 64 * 1024},
    {"odd.pdf", 70001},  {"big.bin", (1 << 20) + 7}};

// The parameter chooses TLS (true) or plain (false). Certificates and web root are made once and
// shared by both runs; each test has its own server on its own port.
class FileConnectorTest : public ::testing::TestWithParam<bool>
{
protected:
    static void SetUpTestSuite()
    {
        // Comes before any TLS context is made, and its counterpart in TearDownTestSuite comes
        // after everything else is released.
        Poco::Net::initializeSSL();
        certificates = std::make_unique<Testing::TestCertificates>();
        // TemporaryFile only picks a name; createDirectories makes the directory, and the
        // destructor removes it with the files in it.
        webRoot = std::make_unique<Poco::TemporaryFile>();
        webRoot->createDirectories();
        for (const auto& [name, size] : kFiles)
        {
            Poco::FileOutputStream out(root() + name);
            // Letters step by 7 and shift by one more every 251 bytes: offsets 0, 1, 2 give a, h,
            // o, and offset 251 gives q where the plain step would give p. The pattern repeats
            // only every 6526 bytes, no divisor of 4 KB or 64 KB, so a block skipped, repeated or
            // swapped with its neighbour changes the bytes compared.
            for (std::size_t i = 0; i < size; ++i)
                out.put(static_cast<char>('a' + (i * 7 + i / 251) % 26));
        }
    }

    static void TearDownTestSuite()
    {
        webRoot.reset();
        certificates.reset();
        Poco::Net::uninitializeSSL();
    }

    // Ends in a slash because file names are appended to it directly.
    static std::string root() { return webRoot->path() + "/"; }
    bool tls() const { return GetParam(); }

    void SetUp() override
    {
        FileConnector::Settings settings;
        settings.setPath(root());
        const Poco::Net::SocketAddress address("127.0.0.1", 0);
        Poco::Net::ServerSocket socket;
        if (tls())
        {
            // Assigning to a plain ServerSocket keeps the TLS behaviour: POCO's socket objects are
            // handles that share their implementation, and the secure one goes along.
            socket = Poco::Net::SecureServerSocket(
                address, 64,
                new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE,
                                       certificates->key("good"), certificates->certificate("good"),
                                       "", Poco::Net::Context::VERIFY_NONE));
        }
        else
        {
            socket = Poco::Net::ServerSocket(address);
        }
        Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
        params->setTimeout(Poco::Timespan(10, 0));
        server = std::make_unique<ServiceServer>(new Handlers(settings), socket, params);
        server->start();
    }

    void TearDown() override { server->stopAll(); }

    Poco::Net::StreamSocket connect() const
    {
        const Poco::Net::SocketAddress address("127.0.0.1", server->port());
        if (!tls())
            return Poco::Net::StreamSocket(address);
        // Returned as a plain StreamSocket but still TLS, for the same reason as the server's
        // socket. Verification is off, so the test's own certificate is accepted.
        return Poco::Net::SecureStreamSocket(
            address, new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", "", "",
                                            Poco::Net::Context::VERIFY_NONE));
    }

    // Sends the requests on one connection, the last with "Connection: close", and returns
    // everything received until the server closed it, with each Date field's value blanked.
    std::string exchange(const std::vector<std::string>& requests) const
    {
        std::string sent;
        for (std::size_t i = 0; i < requests.size(); ++i)
        {
            sent += requests[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
            // The last request asks the server to close, and that close is what ends the read loop
            // below. All requests are sent in one go, before any reply is read.
            sent += i + 1 == requests.size() ? "Connection: close\r\n\r\n" : "\r\n";
        }
        Poco::Net::StreamSocket client = connect();
        // A server that neither answers nor closes makes receiveBytes throw after ten seconds, so
        // the test fails instead of hanging.
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        client.sendBytes(sent.data(), static_cast<int>(sent.size()));
        std::string received;
        char buffer[65536];
        for (int n; (n = client.receiveBytes(buffer, sizeof buffer)) > 0;)
            received.append(buffer, n);
        // The two exchanges compared may fall in different seconds. The replacement is global
        // because each exchange holds several replies, and it cannot touch a body, as the files
        // contain only small letters.
        Poco::RegularExpression("Date: [^\r]*\r\n")
            .subst(received, "Date: -\r\n", Poco::RegularExpression::RE_GLOBAL);
        return received;
    }

    static std::unique_ptr<Testing::TestCertificates> certificates;
    static std::unique_ptr<Poco::TemporaryFile> webRoot;
    std::unique_ptr<ServiceServer> server;
};

std::unique_ptr<Testing::TestCertificates> FileConnectorTest::certificates;
std::unique_ptr<Poco::TemporaryFile> FileConnectorTest::webRoot;
}  // namespace

TEST_P(FileConnectorTest, RepliesAreTheBytesOfPocosSendFile)
{
    // Not among the files written, so both handlers have to fall back to index.html.
    std::vector<std::string> names{"missing.css"};
    for (const auto& file : kFiles)
        names.push_back(file.first);
    for (const std::string& name : names)
    {
        // HEAD between two GETs: the header alone, and the connection goes on after it.
        auto requests = [&](const std::string& prefix)
        {
            // The query has to be ignored when the file is looked up, or every name would count as
            // missing.
            const std::string target = prefix + "/" + name + "?v=2";
            return exchange({"GET " + target, "HEAD " + target, "GET " + target});
        };
        const std::string expected = requests(kReference);
        // Equal replies alone would prove little if both were errors or empty, so the reference
        // has to be a success first.
        ASSERT_NE(expected.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << name;
        EXPECT_EQ(requests(""), expected) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FileConnectorTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param)
                         { return param.param ? "Tls" : "Plain"; });

TEST(StaticFileTest, FileCutShortAfterOpeningSendsWhatIsLeft)
{
    Poco::TemporaryFile file;
    {
        // The inner scope closes the stream, so all 100000 bytes are in the file before it is
        // opened for sending.
        Poco::FileOutputStream out(file.path());
        out << std::string(100000, 'x');
    }
    StaticFile opened(file.path());
    // Cuts the file while it is open: size() still gives the 100000 found at opening, while sendTo
    // has to stop at the 1000 bytes left and return that number.
    file.setSize(1000);
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    // One thread plays both ends: the system completes the connection from the listener's queue
    // before it is accepted, and 1000 bytes fit into the socket buffers before anyone reads them.
    Poco::Net::StreamSocket client(listener.address());
    Poco::Net::StreamSocket server = listener.acceptConnection();
    EXPECT_EQ(opened.size(), 100000u);
    EXPECT_EQ(opened.sendTo(server), 1000u);
    // Ends the stream for the client; without it the loop below would wait for more bytes that
    // this same thread would have to send.
    server.shutdownSend();
    std::string received;
    char buffer[65536];
    for (int n; (n = client.receiveBytes(buffer, sizeof buffer)) > 0;)
        received.append(buffer, n);
    EXPECT_EQ(received, std::string(1000, 'x'));
}
