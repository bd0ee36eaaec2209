#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/Process.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/Application.h>
#include <gtest/gtest.h>

#include <memory>

#include "edcconnector/VelmoranConnector.h"
#include "tests/integration/edcconnector/VelmoranFake.h"

using EdcConnector::Status;
using EdcConnector::VelmoranConnector;
using EdcConnector::VelmoranRequest;
using EdcConnector::VelmoranResponse;

namespace
{

// Certificates made for this run: "good" for 127.0.0.1 by a trusted CA, "wrong" for another
// host name by a second trusted CA, and "self" self-signed. The client trusts both CAs.
class TlsTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        directory_ = std::make_unique<Poco::TemporaryFile>();
        directory_->createDirectories();
        makeCertificates("good", {"--host", "127.0.0.1", "--host", "localhost"});
        makeCertificates("wrong", {"--host", "wrong.example.test"});
        makeCertificates("self", {"--host", "127.0.0.1", "--self-signed"});
        const std::string bundle = path("trusted.pem");
        {
            Poco::FileOutputStream out(bundle);
            for (const std::string name : {"good", "wrong"})
            {
                Poco::FileInputStream in(path(name + "/ca.pem"));
                Poco::StreamCopier::copyStream(in, out);
            }
        }
        Poco::Util::Application::instance().config().setString("openSSL.client.caConfig", bundle);
        Poco::Util::Application::instance().config().setBool("openSSL.client.loadDefaultCAFile",
                                                             false);
    }

    static void TearDownTestSuite() { directory_.reset(); }

    static std::string path(const std::string& name)
    {
        return Poco::Path(directory_->path()).append(name).toString();
    }

    static void makeCertificates(const std::string& name, std::vector<std::string> args)
    {
        args.insert(
            args.begin(),
            {Testing::StandInProcess::sourceDir() + "/testing/certificates.py", path(name)});
        auto handle = Poco::Process::launch(Testing::StandInProcess::python(), args);
        ASSERT_EQ(handle.wait(), 0) << "certificates for " << name;
    }

    static std::unique_ptr<Testing::VelmoranFake> serve(const std::string& name)
    {
        return std::make_unique<Testing::VelmoranFake>(
            "velmoran_demo.json", std::vector<std::string>{"--tls", path(name + "/server.pem"),
                                                           path(name + "/server.key")});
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

    static std::unique_ptr<Poco::TemporaryFile> directory_;
};

std::unique_ptr<Poco::TemporaryFile> TlsTest::directory_;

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
