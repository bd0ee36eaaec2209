#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <memory>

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

    static bool login(Testing::VelmoranFake& fake, Status& status, const std::string& scheme)
    {
        VelmoranConnector connector(fake.settings(scheme));
        VelmoranRequest request(connector.settings().dtpPath);
        request.addParameter("name", "login");
        request.addParameter("userid", "designer");
        request.addParameter("password", "design+pw");
        return connector.communicate(
            request, status,
            [](VelmoranResponse& response) {
                return response.recordSet("login")->record("login")->field("session-id")->text() ==
                       "S1";
            },
            [](VelmoranResponse&) { return false; });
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
        EXPECT_TRUE(login(*fake, status, scheme)) << scheme << ": " << status.getMessage();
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
        EXPECT_FALSE(login(*fake, status, "https"));
        EXPECT_EQ(status.getMessage(), "velmoran communication error");
        EXPECT_TRUE(log.contains(c.cause));
        EXPECT_TRUE(log.contains(", attempt = 4"));
        EXPECT_EQ(fake->requests()->size(), 0u);
    }
}
