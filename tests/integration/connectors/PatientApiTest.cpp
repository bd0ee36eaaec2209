// "/api/patient" behind the service's request handler factory with the service's own patient
// connector and SMS notifier, against the capture-server fake of the demo fixture, the MongoDB
// stand-in holding the imported demo study, and the local SMTP server.

#include <Poco/Environment.h>
#include <Poco/Message.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/PatientConnector.h"
#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "tests/integration/connectors/StaffServer.h"
#include "tests/integration/edcconnector/StudyDesign.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TestCertificates.h"

namespace
{
using Testing::Reply;

const std::string kJson = "application/json";
const std::string kStudy = "PRO_DEMO1";
const std::string kPatient = "DEMO-1-0002";
const std::string kPassword = "demo-0002";
const std::string kProvider = "sms.example.test";

std::string encoded(const std::string& text)
{
    std::string result;
    Poco::URI::encode(text, "&+;=%", result);
    return result;
}

std::string plainError(int status, const std::string& message)
{
    return R"([{"message":")" + message + R"(","status":")" + std::to_string(status) + R"("}])";
}

class PatientApiTest : public Testing::StaffServerTest
{
public:
    static void SetUpTestSuite()
    {
        StaffServerTest::SetUpTestSuite();
        Poco::Net::initializeSSL();
        certificates_ = std::make_unique<Testing::TestCertificates>();
        // The notifier trusts the default CAs only: the test CAs come in through OpenSSL's
        // SSL_CERT_FILE.
        Poco::Environment::set("SSL_CERT_FILE", certificates_->bundle());
        Testing::SmtpServer::Options options;
        options.certificate = certificates_->certificate("good");
        options.key = certificates_->key("good");
        smtp_ = std::make_unique<Testing::SmtpServer>(options);
        Notifier::SmsNotifier::Settings& sms = smsSettings();
        sms.setSmtpHost("127.0.0.1");
        sms.setSmtpPort(smtp_->port());
        sms.setSmtpUser(options.user);
        sms.setSmtpPassword(options.password);
        sms.setSmtpSender("study@tavo.example.test");
        sms.setSmsUser("sms-user");
        sms.setSmsPassword("sms-password");
        sms.setSmsProvider(kProvider);
        sms.setSmsFrom("Tavo Study");
    }

    static void TearDownTestSuite()
    {
        smtp_.reset();
        certificates_.reset();
        Poco::Net::uninitializeSSL();
        StaffServerTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        StaffServerTest::SetUp();
        storeDemoStudy();
    }

protected:
    // The demo design imported as the configuration connector imports it, stored as
    // PRO_DEMO1 with its version v1 listed and active.
    void storeDemoStudy()
    {
        Testing::DesignImport import(fake());
        auto database = Testing::DesignImport::prepared();
        EdcConnector::Status status;
        ASSERT_TRUE(import.run(*database, true, status)) << status.getMessage();
        study = database->findStudyInfoByName("DEMO-1");
        version = database->studyVersion();
        study->addVersion(version);  // as the configuration connector lists an import
        auto lease = client();
        ASSERT_TRUE(database->store(lease));
        Poco::MongoDB::Document active;
        link(active.addNewDocument("$set"), "_active-version", "version", version->id());
        ASSERT_TRUE(lease.update(kStudy, "study", *withId(study->id()), active).succeeded());
        fake().reset();  // the patients as the fixture has them, and an empty request log
    }

    std::string token(const std::string& patientId = kPatient,
                      const std::string& password = kPassword, const std::string& studyId = kStudy,
                      std::string versionId = "") const
    {
        return PatientConnector::authTokenText(
            {patientId, password, studyId, versionId.empty() ? version->id() : versionId});
    }

    Reply activate(const std::string& patientId, const std::string& password)
    {
        return request("GET", "/api/patient/Activate?patient-id=" + encoded(patientId) +
                                  "&patient-password=" + encoded(password));
    }

    // The activation reply of the demo study for that patient and password.
    std::string activation(const std::string& patientId, const std::string& password) const
    {
        return R"({"auth-token":")" + token(patientId, password) + R"(","patient-id":")" +
               patientId + R"(","patient-password":")" + password +
               R"(","study-id":"PRO_DEMO1","study-name":")" + study->name() +
               R"(","version-id":")" + version->id() + R"(","version-name":"v1"})";
    }

    static std::size_t mails() { return smtp_->messages().size(); }

    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    std::shared_ptr<DataModel::Cfg::StudyVersion> version;

    static inline std::unique_ptr<Testing::TestCertificates> certificates_;
    static inline std::unique_ptr<Testing::SmtpServer> smtp_;
};
}  // namespace

TEST_F(PatientApiTest, AnEnlistmentIsActivatedAndItsAccountRoutesFollowTheToken)
{
    const std::string first = "Pw 1+&x";
    const Reply activated = activate("DEMO-1-0001", first);
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_EQ(wireOrder(activated.body), activation("DEMO-1-0001", first));
    EXPECT_EQ(activated.header("Cache-Control"), "no-store");
    const std::string t1 = token("DEMO-1-0001", first);

    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    const std::vector<Case> cases{
        {"GET", "/api/patient/Validate", "", 200, R"({"patient-id":"DEMO-1-0001"})"},
        {"GET", "/api/patient/ActiveVersion", "", 200, activation("DEMO-1-0001", first)},
        {"GET", "/api/patient/StudyInfo", "", 200,
         R"({"study-center-name":")" + version->studyCenterName() + R"(","study-center-phone":")" +
             version->studyCenterPhone() + R"(","study-description":")" + study->description() +
             R"(","study-id":"PRO_DEMO1","study-name":")" + study->name() +
             R"(","version-description":")" + version->description() + R"(","version-name":"v1"})"},
        {"GET", "/api/patient/EnlistmentInfo", "", 200,
         R"({"subject-id":"SUBJ-0001","subject-nr":"0001"})"},
        {"PATCH", "/api/patient/UserInfo/phone", R"({"value":"+31205550100"})", 200,
         R"({"phone":"+31205550100"})"},
        {"GET", "/api/patient/UserInfo/phone", "", 200, R"({"phone":"+31205550100"})"},
        {"PATCH", "/api/patient/ChangePassword", R"({"new-password":"Pw 2"})", 200,
         R"({"auth-token":")" + token("DEMO-1-0001", "Pw 2") +
             R"(","patient-id":"DEMO-1-0001","patient-password":"Pw 2"})"},
        // The old password is gone, and a reset needs an enlistment without one.
        {"GET", "/api/patient/Validate", "", 500,
         plainError(500, "validate-pid : invalid patient id or password")},
        {"PATCH", "/api/patient/ResetPassword", R"({"new-password":"Pw 3"})", 500,
         R"([{"debug":"empty","message":"changepassword : the enlistment already has a )"
         R"(password","sender":"VelmoranPatientConnector::EdcConnector::)"
         R"(VelmoranPatientConnector::requestChangePassword","status":"error"}])"},
    };
    for (const Case& c : cases)
    {
        const Reply reply = request(c.method, c.target, t1, c.body.empty() ? "" : kJson, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << reply.body;
        EXPECT_EQ(wireOrder(reply.body), c.reply) << c.method << " " << c.target;
    }
    const Reply renewed = request("GET", "/api/patient/Validate", token("DEMO-1-0001", "Pw 2"));
    EXPECT_EQ(renewed.status, 200) << renewed.body;
}

TEST_F(PatientApiTest, NotifySendsTheMessageToThePhoneThroughTheSmsGateway)
{
    const std::size_t before = mails();
    const Reply sent = request("POST", "/api/patient/notify", token(), kJson,
                               R"({"notify-type":"sms","destination":"+4915112345678",)"
                               R"("message":"Time for your measurement"})");
    EXPECT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(wireOrder(sent.body),
              R"({"message":"SmsNotifier send message successfully","status":"success"})");
    const auto messages = smtp_->messages();
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back()->getArray("rcpt_tos")->getElement<std::string>(0),
              "+4915112345678@" + kProvider);
    EXPECT_NE(messages.back()->getValue<std::string>("body").find("Time for your measurement"),
              std::string::npos);
}

// Each mend against the fault it prevents.
TEST_F(PatientApiTest, AQueryThatCannotBeDecodedReachesNobody)
{
    const Reply refused =
        request("GET", "/api/patient/Activate?patient-id=DEMO-1-0001&patient-password=Pw-7f3e%zz");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(wireOrder(refused.body), plainError(400, "malformed query"));
    EXPECT_EQ(refused.body.find("Pw-7f3e"), std::string::npos);
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, ATokenPairWithoutValueIsRefusedAsAnInvalidToken)
{
    const Reply refused = request("GET", "/api/patient/EnlistmentInfo", token() + ";version-id");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(wireOrder(refused.body), plainError(401, "Provided token is invalid"));
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, PasswordsTheTokenCannotCarryAreNeverSet)
{
    const std::string refusal = " must not hold ';' or '=' nor begin or end with white space";
    const Reply activation = activate("DEMO-1-0001", "pw;1");
    EXPECT_EQ(wireOrder(activation.body), plainError(400, "patient-password" + refusal));
    const Reply change = request("PATCH", "/api/patient/ChangePassword", token(), kJson,
                                 R"({"new-password":"x=y"})");
    EXPECT_EQ(wireOrder(change.body), plainError(400, "new-password" + refusal));
    EXPECT_TRUE(captureRequests().empty());
    // Neither patient is locked out.
    EXPECT_EQ(activate("DEMO-1-0001", "pw 1").status, 200);
    EXPECT_EQ(request("GET", "/api/patient/Validate", token()).status, 200);
}

TEST_F(PatientApiTest, OnlyAKnownPatientSendsAndOnlyToAPhoneNumber)
{
    const std::size_t before = mails();
    const Reply stranger =
        request("POST", "/api/patient/notify", token("a", "b", "c", "d"), kJson,
                R"({"notify-type":"sms","destination":"+4915112345678","message":"Buy now"})");
    EXPECT_EQ(stranger.status, 500);
    EXPECT_EQ(wireOrder(stranger.body),
              R"([{"debug":"empty","message":"validate-pid : invalid patient id or password",)"
              R"("sender":"VelmoranPatientConnector::EdcConnector::VelmoranPatientConnector::)"
              R"(requestValidate","status":"error"}])");
    const Reply address =
        request("POST", "/api/patient/notify", token(), kJson,
                R"({"notify-type":"sms","destination":"boss@example.org","message":"Hello"})");
    EXPECT_EQ(wireOrder(address.body), plainError(400, "destination is not a phone number"));
    EXPECT_EQ(mails(), before);
}

TEST_F(PatientApiTest, APatientReadsOnlyTheirOwnStudy)
{
    DataModel::Cfg::Database otherStudy("OTHER_STUDY");
    auto other = DataModel::Cfg::StudyInfo::create(&otherStudy);
    other->setName("Pain diary");
    other->setEdcInformation("protocol-id", "DEMO-2");
    auto otherVersion = DataModel::Cfg::StudyVersion::createNamed(&otherStudy, "v1", "");
    other->addVersion(otherVersion);
    auto lease = client();
    ASSERT_TRUE(otherStudy.store(lease));
    const std::string foreign = plainError(403, "study does not belong to the patient");
    for (const std::string route : {"StudyInfo", "ActiveVersion"})
    {
        for (const std::string& sent :
             {token(kPatient, kPassword, "OTHER_STUDY", otherVersion->id()),
              token(kPatient, kPassword, kStudy, otherVersion->id()),
              token(kPatient, kPassword, "NO_SUCH_STUDY"), token(kPatient, kPassword, "admin")})
        {
            const Reply refused = request("GET", "/api/patient/" + route, sent);
            EXPECT_EQ(refused.status, 403) << route << " " << sent;
            EXPECT_EQ(wireOrder(refused.body), foreign) << route << " " << sent;
        }
    }
    // The patient's own study: the capture server was asked for the protocol id each time.
    EXPECT_EQ(request("GET", "/api/patient/StudyInfo", token()).status, 200);
    EXPECT_EQ(captureRequests(), std::vector<std::string>(9, "validate-pid"));
}

TEST_F(PatientApiTest, AFieldNameOutsideLettersDigitsAndDashesIsNotLookedUp)
{
    const Reply refused = request("GET", "/api/patient/UserInfo/email%27%5D", token());
    EXPECT_EQ(wireOrder(refused.body),
              plainError(400, "a field name holds only letters, digits, '_' and '-'"));
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, NoLogLineAuditRecordOrErrorReplyHoldsAPatientPassword)
{
    const std::string marker = "Pw-7f3e";
    std::vector<std::string> loggers;
    Poco::Logger::names(loggers);
    loggers.push_back("");
    Testing::LogCapture log(loggers);
    std::vector<std::string> errors;
    const auto keep = [&errors](const Reply& reply)
    {
        if (reply.status != 200)
            errors.push_back(reply.body);
        return reply;
    };

    ASSERT_EQ(keep(activate("DEMO-1-0001", marker + "-1")).status, 200);
    const std::string t1 = token("DEMO-1-0001", marker + "-1");
    EXPECT_EQ(keep(request("GET", "/api/patient/StudyInfo", t1)).status, 200);
    EXPECT_EQ(keep(request("PATCH", "/api/patient/ChangePassword", t1, kJson,
                           R"({"new-password":")" + marker + R"(-2"})"))
                  .status,
              200);
    EXPECT_EQ(keep(request("GET", "/api/patient/Validate", t1 + ";patient-password")).status, 401);
    EXPECT_EQ(keep(request("GET", "/api/patient/Validate", t1)).status, 500);
    EXPECT_EQ(keep(request("GET",
                           "/api/patient/Activate?patient-id=DEMO-1-0002&patient-"
                           "password=" +
                               marker + "-3%zz"))
                  .status,
              400);

    EXPECT_FALSE(log.texts().empty());
    EXPECT_EQ(log.count(marker), 0u);
    for (const auto& record : auditRecords())
        EXPECT_EQ(record.find(marker), std::string::npos) << record;
    EXPECT_EQ(errors.size(), 3u);
    for (const std::string& error : errors)
        EXPECT_EQ(error.find(marker), std::string::npos) << error;
}
