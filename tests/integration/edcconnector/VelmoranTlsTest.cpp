#include <Poco/String.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "edcconnector/VelmoranConnector.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/VelmoranFake.h"

using EdcConnector::Status;
using EdcConnector::VelmoranConnector;
using EdcConnector::VelmoranRequest;
using EdcConnector::VelmoranResponse;

namespace
{

// The client trusts the two CAs of the test certificates ("good" and "wrong"), not "self".
class TlsTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        certificates_ = std::make_unique<Testing::TestCertificates>();
        Poco::Util::Application::instance().config().setString("openSSL.client.caConfig",
                                                               certificates_->bundle());
        Poco::Util::Application::instance().config().setBool("openSSL.client.loadDefaultCAFile",
                                                             false);
    }

    static void TearDownTestSuite() { certificates_.reset(); }

    static std::unique_ptr<Testing::VelmoranFake> serve(const std::string& name)
    {
        return std::make_unique<Testing::VelmoranFake>(
            "velmoran_demo.json",
            std::vector<std::string>{"--tls", certificates_->certificate(name),
                                     certificates_->key(name)});
    }

    // The session id of a login, "" when it failed; timeout: edc-connector.velmoran.timeout,
    // 0 for the default.
    static std::string login(Testing::VelmoranFake& fake, Status& status, const std::string& scheme,
                             int timeout = 0)
    {
        VelmoranConnector::Settings settings = fake.settings(scheme);
        settings.setTimeout(timeout);
        VelmoranConnector connector(settings);
        VelmoranRequest request(connector.settings().dtpPath);
        request.addParameter("name", "login");
        request.addParameter("userid", "designer");
        request.addParameter("password", "design+pw");
        std::string session;
        connector.communicate(
            request, status,
            [&session](VelmoranResponse& response)
            {
                session = response.recordSet("login")->record("login")->field("session-id")->text();
                return true;
            },
            [](VelmoranResponse&) { return false; });
        return session;
    }

    static std::unique_ptr<Testing::TestCertificates> certificates_;
};

std::unique_ptr<Testing::TestCertificates> TlsTest::certificates_;

}  // namespace

TEST_F(TlsTest, TrustedCertificateForTheHostIsAccepted)
{
    auto fake = serve("good");
    for (const std::string scheme : {"https", "HTTPS"})
    {
        fake->reset();
        Status status;
        EXPECT_EQ(login(*fake, status, scheme), "S1") << scheme << ": " << status.getMessage();
        EXPECT_EQ(fake->requests()->size(), 1u);
    }
}

TEST_F(TlsTest, UntrustedCertificateOrWrongHostNameIsRefused)
{
    const struct
    {
        std::string name;
        std::string cause;
    } cases[] = {{"self", "certificate verify failed"},
                 {"wrong", "Unacceptable certificate from 127.0.0.1"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Testing::LogCapture log({"VelmoranConnector"});
        auto fake = serve(c.name);
        Status status;
        EXPECT_EQ(login(*fake, status, "https"), "");
        EXPECT_EQ(status.getMessage(), "velmoran communication error");
        EXPECT_TRUE(log.contains(c.cause));
        EXPECT_TRUE(log.contains(", attempt = 4"));
        EXPECT_EQ(fake->requests()->size(), 0u);
    }
}

TEST_F(TlsTest, AReplyLaterThanTheTimeOutEndsTheAttemptOverHttpAndHttpsAlike)
{
    // The first reply comes half a time-out late: its attempt has given up, and the next one is
    // answered with the second session the fake issued.
    for (const std::string scheme : {"http", "https"})
    {
        SCOPED_TRACE(scheme);
        auto fake = scheme == "https" ? serve("good") : std::make_unique<Testing::VelmoranFake>();
        fake->addFault(R"({"delay": 1.5})");
        Status status;
        EXPECT_EQ(login(*fake, status, scheme, 1), "S2") << status.getMessage();
        EXPECT_EQ(fake->requests()->size(), 2u);
    }
}

namespace
{

// How the fake received one request: the number of its connection, whether that connection
// resumed a TLS session, and the request's Connection header.
struct Arrival
{
    int connection;
    bool resumed;
    std::string connectionHeader;

    bool operator==(const Arrival&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Arrival& arrival)
{
    return out << "{" << arrival.connection << ", " << arrival.resumed << ", "
               << arrival.connectionHeader << "}";
}

std::vector<Arrival> arrivals(Testing::VelmoranFake& fake)
{
    std::vector<Arrival> found;
    auto requests = fake.requests();
    for (unsigned i = 0; i < requests->size(); ++i)
    {
        auto entry = requests->getObject(i);
        std::string header;
        auto headers = entry->getArray("headers");
        for (unsigned h = 0; h < headers->size(); ++h)
        {
            if (Poco::icompare(headers->getArray(h)->getElement<std::string>(0), "Connection") == 0)
                header = headers->getArray(h)->getElement<std::string>(1);
        }
        found.push_back(
            {entry->getValue<int>("connection"), entry->getValue<bool>("tls-resumed"), header});
    }
    return found;
}

// One exchange of a connector of its own, as each request of the service makes: the study
// list (a read) or, with `changing`, an update that the fake refuses.
bool exchange(const VelmoranConnector::Settings& settings, bool changing = false)
{
    VelmoranConnector connector(settings);
    VelmoranRequest request(settings.dtpPath);
    request.addParameter("name", "protocol");
    request.addParameter("mode", changing ? "u" : "w");
    request.addParameter("session", "S0");
    Status status;
    const auto answered = [](VelmoranResponse&) { return true; };
    return connector.communicate(request, status, answered, answered);
}

}  // namespace

TEST_F(TlsTest, LaterConnectionsResumeTheTlsSessionAndKeptAliveOnesCarryTheReads)
{
    const struct
    {
        int keepAlive;
        std::vector<Arrival> expected;
    } cases[] = {
        // Each exchange on a connection of its own; only the first pays a full handshake.
        {0, {{1, false, "Close"}, {2, true, "Close"}, {3, true, "Close"}, {4, true, "Close"}}},
        // The reads share one connection; the update goes out on a new one.
        {30, {{1, false, ""}, {1, false, ""}, {1, false, ""}, {2, true, ""}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.keepAlive);
        auto fake = serve("good");
        auto settings = fake->settings("https");
        settings.setKeepAlive(c.keepAlive);
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(exchange(settings));
        EXPECT_TRUE(exchange(settings, true));
        EXPECT_EQ(arrivals(*fake), c.expected);
    }
}

TEST_F(TlsTest, KeptAliveConnectionThatTheServerClosedIsLeftForANewOne)
{
    Testing::LogCapture log({"VelmoranConnector"});
    auto fake = serve("good");
    auto settings = fake->settings("https");
    settings.setKeepAlive(30);
    EXPECT_TRUE(exchange(settings));
    fake->restart();
    EXPECT_TRUE(exchange(settings));
    EXPECT_TRUE(exchange(settings));
    // The restarted fake knows neither the connection nor the TLS session.
    const std::vector<Arrival> expected{{1, false, ""}, {1, false, ""}};
    EXPECT_EQ(arrivals(*fake), expected);
    EXPECT_FALSE(log.contains("attempt ="));
}
