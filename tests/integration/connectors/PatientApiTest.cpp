// "/api/patient" behind the service's request handler factory with the service's own patient
// connector and SMS notifier, against the capture-server fake of the demo fixture, the MongoDB
// stand-in holding the imported demo study, and the local SMTP server.

#include <Poco/Environment.h>
#include <Poco/Message.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/RegularExpression.h>
#include <Poco/URI.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/PatientConnector.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "tests/integration/connectors/StaffServer.h"
#include "tests/integration/edcconnector/StudyDesign.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SmtpServer.h"
#include "tests/support/TestCertificates.h"

namespace
{
using Testing::Reply;

// Passed as the content type of requests that carry a JSON body.
const std::string kJson = "application/json";
const std::string kStudy = "PRO_DEMO1";
// The patient behind each token built with the defaults, enlisted with kPassword from the start.
// Tests that set a first password use DEMO-1-0001 instead, which has none until it is activated or
// reset.
const std::string kPatient = "DEMO-1-0002";
const std::string kPassword = "demo-0002";
const std::string kProvider = "sms.example.test";

// Makes a value fit for a query. The listed characters are escaped on top of those Poco always
// escapes, so a password cannot end its own parameter or have its plus sign read as a space: "Pw
// 1+&x" becomes "Pw%201%2B%26x".
std::string encoded(const std::string& text)
{
    std::string result;
    // encode() appends to its third argument, so result has to start out empty.
    Poco::URI::encode(text, "&+;=%", result);
    return result;
}

// The error form with a message and a status only. The status is a JSON string, not a number:
// (400, "malformed query") gives [{"message":"malformed query","status":"400"}]. The message goes
// in unescaped, so it must hold no quotes or backslashes.
std::string plainError(int status, const std::string& message)
{
    return R"([{"message":")" + message + R"(","status":")" + std::to_string(status) + R"("}])";
}

// Certificates, SMTP server and notifier settings are made once for the suite, while the study is
// imported and stored anew before each test. Expected replies are built as text from the ids of
// that import, so the helpers that need them work only after SetUp().
class PatientApiTest : public Testing::StaffServerTest
{
public:
    // The steps depend on each other: the certificates supply the bundle and the server's key
    // pair, and the running server supplies the port for the notifier's settings.
    static void SetUpTestSuite()
    {
        // This static function hides the one of the base class and GoogleTest calls only the
        // hiding one, so the base has to be called by hand, as in TearDownTestSuite().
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
        // A reference, so that the setters change the settings object itself and not a copy of it.
        Notifier::SmsNotifier::Settings& sms = smsSettings();
        sms.setSmtpHost("127.0.0.1");
        sms.setSmtpPort(smtp_->port());
        // User and password come from the same options the server was started with, so both sides
        // agree on the login.
        sms.setSmtpUser(options.user);
        sms.setSmtpPassword(options.password);
        sms.setSmtpSender("study@tavo.example.test");
        sms.setSmsUser("sms-user");
        sms.setSmsPassword("sms-password");
        sms.setSmsProvider(kProvider);
        sms.setSmsFrom("Tavo Study");
    }

    // Undoes SetUpTestSuite() backwards: the server goes before the certificates it was started
    // with, and both go before Poco's SSL support is shut down.
    static void TearDownTestSuite()
    {
        smtp_.reset();
        certificates_.reset();
        Poco::Net::uninitializeSSL();
        StaffServerTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        // The base has to be ready first, because storeDemoStudy() uses the fake and a database
        // client. If an assertion in storeDemoStudy() fails, GoogleTest skips the test body, so no
        // test runs on a half-stored study.
        StaffServerTest::SetUp();
        storeDemoStudy();
    }

protected:
    // The demo design imported by the configuration connector, its events switched on for the
    // app, stored as PRO_DEMO1 with its version v1 active.
    void storeDemoStudy()
    {
        Testing::DesignImport import(fake());
        std::shared_ptr<DataModel::Cfg::Database> database = Testing::DesignImport::prepared();
        EdcConnector::Status status;
        ASSERT_TRUE(import.connector().getStudy(import.login(), "DEMO-1", "designer", "v1",
                                                *database, status))
            << status.getMessage();
        // Takes auto& because the same lambda is handed both scheduled and unscheduled events. It
        // runs before store(), so the stored study already has the events switched on.
        const auto enable = [](auto& event)
        {
            event->setEnabled(true);
            return true;
        };
        database->forEachScheduledEvent(enable);
        database->forEachUnscheduledEvent(enable);
        // The import is looked up by its capture-server name DEMO-1, while tokens and database
        // calls use the study id PRO_DEMO1.
        study = database->findStudyInfoByName("DEMO-1");
        version = database->studyVersion();
        auto lease = client();
        ASSERT_TRUE(database->store(lease));
        // The change is wrapped in "$set" because MongoDB would otherwise take the document as a
        // replacement for the whole study record. It must follow store(), which writes the record
        // being updated.
        Poco::MongoDB::Document active;
        link(active.addNewDocument("$set"), "_active-version", "version", version->id());
        ASSERT_TRUE(lease.update(kStudy, "study", *withId(study->id()), active).succeeded());
        fake().reset();  // the patients as the fixture has them, and an empty request log
        // Assigned last, for idOf() and widgetOf() to look ids up in.
        configuration = database;
    }

    // Builds the token with the connector's own function, so the text can both be sent and be
    // compared with the "auth-token" of a reply. Without arguments it is a valid token of
    // kPatient. An empty versionId stands for v1 of the demo study, so token(kPatient, kPassword,
    // "NO_SUCH_STUDY") still names an existing version.
    std::string token(const std::string& patientId = kPatient,
                      const std::string& password = kPassword, const std::string& studyId = kStudy,
                      std::string versionId = "") const
    {
        return PatientConnector::authTokenText(
            {patientId, password, studyId, versionId.empty() ? version->id() : versionId});
    }

    // Sends no token, since activation is what hands out the first one. Patient id and password
    // travel in the query and are therefore encoded.
    Reply activate(const std::string& patientId, const std::string& password)
    {
        return request("GET", "/api/patient/Activate?patient-id=" + encoded(patientId) +
                                  "&patient-password=" + encoded(password));
    }

    // The activation reply of the demo study for that patient and password.
    std::string activation(const std::string& patientId, const std::string& password) const
    {
        // Replies are compared as text, so the members must stand in exactly this order. The
        // version name is fixed to the "v1" that storeDemoStudy() imports.
        return R"({"auth-token":")" + token(patientId, password) + R"(","patient-id":")" +
               patientId + R"(","patient-password":")" + password +
               R"(","study-id":"PRO_DEMO1","study-name":")" + study->name() +
               R"(","version-id":")" + version->id() + R"(","version-name":"v1"})";
    }

    // The server lives as long as the suite and its messages are not cleared between tests. A test
    // therefore notes the count before it acts and compares with that, never with zero.
    static std::size_t mails() { return smtp_->messages().size(); }

    // The configuration id of the item imported from the capture-server record.
    template <class T>
    std::string idOf(const std::string& recordId) const
    {
        // A record that was not imported yields "none" instead of a null access, so the test fails
        // with a readable id in the comparison.
        const auto item = Testing::itemOfRecord<T>(*configuration, recordId);
        return item ? item->currentId() : "none";
    }

    // The widget id the widget list hands out for the default widget of a measurement record.
    std::string widgetOf(const std::string& recordId) const
    {
        // Goes from the record to its measurement id, then to the widget whose first measurement
        // is that one. The trailing "_" separates the widget's configuration id from a
        // capture-server id, which is empty here.
        const std::string measurement = idOf<DataModel::Cfg::Measurement>(recordId);
        const auto widget = configuration->findWidgetIf(
            [&](const DataModel::Cfg::Widget& candidate)
            {
                // The list is checked for being empty before front(), which must not be called on
                // an empty vector.
                const auto& ids = candidate.measurementIds();
                return !ids.empty() && ids.front() == measurement;
            });
        return widget->currentId() + "_";
    }

    // A scheduled event of the demo study as the app sees it.
    std::string scheduledEvent(const std::string& recordId, const std::string& timepoint,
                               const std::string& name, const std::string& description,
                               const std::string& value) const
    {
        // The id joins the configuration id and the patient's own timepoint with "_", for example
        // the id of sct.bp.w1 followed by "_tp.0002.4". Condition, notification and the window of
        // 300 either side are the same for both events used here and so are fixed.
        return R"({"condition":null,"description":")" + description + R"(","id":")" +
               idOf<DataModel::Cfg::ScheduledEvent>(recordId) + "_" + timepoint + R"(","name":")" +
               name + R"(","notification":null,"value":")" + value +
               R"(","window":{"offset-end":300,"offset-start":-300}})";
    }

    std::string value(const std::string& id, const std::string& text) const
    {
        // The text "null" becomes a bare JSON null, meaning no value yet; other text is quoted. So
        // value(id, "4") expects "value":"4", a string, even where the number 4 was written.
        return R"({"id":")" + id + R"(","value":)" + (text == "null" ? text : '"' + text + '"') +
               "}";
    }

    // The token's GET, which must succeed; its body in wire order.
    std::string read(const std::string& target)
    {
        const Reply reply = request("GET", "/api/patient/" + target, token());
        // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
        // function that returns a string. After a failure the caller goes on and compares the
        // error body.
        EXPECT_EQ(reply.status, 200) << target << "\n" << reply.body;
        return wireOrder(reply.body);
    }

    // The token's PATCH or POST with a JSON body, which must succeed; its body in wire order.
    std::string write(const std::string& method, const std::string& target, const std::string& body)
    {
        // The JSON content type is sent even when the body is empty, as in the POST that starts an
        // unscheduled event.
        const Reply reply = request(method, "/api/patient/" + target, token(), kJson, body);
        EXPECT_EQ(reply.status, 200) << target << "\n" << reply.body;
        return wireOrder(reply.body);
    }

    // GoogleTest makes a new fixture object for each test, so these three start out null and are
    // filled by storeDemoStudy().
    std::shared_ptr<DataModel::Cfg::Database> configuration;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    std::shared_ptr<DataModel::Cfg::StudyVersion> version;

    // Static because the suite functions have no fixture object. Both are released in
    // TearDownTestSuite() and not at program exit, when Poco's SSL support would already be shut
    // down.
    static inline std::unique_ptr<Testing::TestCertificates> certificates_;
    static inline std::unique_ptr<Testing::SmtpServer> smtp_;
};
}  // namespace

TEST_F(PatientApiTest, AnEnlistmentIsActivatedAndItsAccountRoutesFollowTheToken)
{
    // Space, plus and ampersand each have a meaning in a query; the password must come through
    // whole in the reply and in the token.
    const std::string first = "Pw 1+&x";
    const Reply activated = activate("DEMO-1-0001", first);
    ASSERT_EQ(activated.status, 200) << activated.body;
    EXPECT_EQ(wireOrder(activated.body), activation("DEMO-1-0001", first));
    // The reply holds the token and the password in clear text, so no cache may keep it.
    EXPECT_EQ(activated.header("Cache-Control"), "no-store");
    // Keeps the first password for the whole table below, also after the row that changes it.
    const std::string t1 = token("DEMO-1-0001", first);

    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        int status;
        std::string reply;
    };
    // The rows run in order on one enlistment and build on each other: the phone number is read
    // after it is written, and ChangePassword makes t1 stale, which the two rows after it rely on.
    // A new row that needs a valid t1 belongs before ChangePassword.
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
        // The content type is sent only along with a body, so the GET rows go out without one.
        const Reply reply = request(c.method, c.target, t1, c.body.empty() ? "" : kJson, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << "\n" << reply.body;
        EXPECT_EQ(wireOrder(reply.body), c.reply) << c.method << " " << c.target;
    }
    // The other half of the change: the token with the new password is accepted where t1 was just
    // refused.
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
    // An ASSERT, because back() below needs at least one message; the exact count also shows that
    // the message was sent once.
    ASSERT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.back()->getArray("rcpt_tos")->getElement<std::string>(0),
              "+4915112345678@" + kProvider);
    EXPECT_NE(messages.back()->getValue<std::string>("body").find("Time for your measurement"),
              std::string::npos);
}

// Each mend against the fault it prevents.
TEST_F(PatientApiTest, AQueryThatCannotBeDecodedReachesNobody)
{
    // "%zz" is no valid escape. The target is written out because activate() would encode the
    // percent sign to "%25zz", which decodes without error.
    const Reply refused =
        request("GET", "/api/patient/Activate?patient-id=DEMO-1-0001&patient-password=Pw-7f3e%zz");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(wireOrder(refused.body), plainError(400, "malformed query"));
    // The refusal must not repeat the password it could not decode.
    EXPECT_EQ(refused.body.find("Pw-7f3e"), std::string::npos);
    // The log was emptied in SetUp(), so an empty log here means the request was refused before
    // the capture server was asked.
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, ATokenPairWithoutValueIsRefusedAsAnInvalidToken)
{
    // The text is a valid token up to the appended pair, which has a name but no "=" and value.
    // That pair alone causes the 401.
    const Reply refused = request("GET", "/api/patient/EnlistmentInfo", token() + ";version-id");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(wireOrder(refused.body), plainError(401, "Provided token is invalid"));
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, PasswordsTheTokenCannotCarryAreNeverSet)
{
    // Shared by both messages; only the name in front differs, "patient-password" on activation
    // and "new-password" on a change.
    const std::string refusal = " must not hold ';' or '=' nor begin or end with white space";
    const Reply activation = activate("DEMO-1-0001", "pw;1");
    EXPECT_EQ(wireOrder(activation.body), plainError(400, "patient-password" + refusal));
    const Reply change = request("PATCH", "/api/patient/ChangePassword", token(), kJson,
                                 R"({"new-password":"x=y"})");
    EXPECT_EQ(wireOrder(change.body), plainError(400, "new-password" + refusal));
    // Must stand before the two requests below, which do reach the capture server.
    EXPECT_TRUE(captureRequests().empty());
    // Neither patient is locked out.
    EXPECT_EQ(activate("DEMO-1-0001", "pw 1").status, 200);
    // The default token still carries the old password, so its success shows that the refused
    // change altered nothing.
    EXPECT_EQ(request("GET", "/api/patient/Validate", token()).status, 200);
}

TEST_F(PatientApiTest, OnlyAKnownPatientSendsAndOnlyToAPhoneNumber)
{
    const std::size_t before = mails();
    // The token is well formed, with all four parts present, but names no known patient. The
    // refusal therefore comes from the capture server's validate-pid and not from reading the
    // token.
    const Reply stranger =
        request("POST", "/api/patient/notify", token("a", "b", "c", "d"), kJson,
                R"({"notify-type":"sms","destination":"+4915112345678","message":"Buy now"})");
    EXPECT_EQ(stranger.status, 500);
    EXPECT_EQ(wireOrder(stranger.body),
              R"([{"debug":"empty","message":"validate-pid : invalid patient id or password",)"
              R"("sender":"VelmoranPatientConnector::EdcConnector::VelmoranPatientConnector::)"
              R"(requestValidate","status":"error"}])");
    // Here the patient is valid and only the destination is wrong, so this case tests the phone
    // number check by itself.
    const Reply address =
        request("POST", "/api/patient/notify", token(), kJson,
                R"({"notify-type":"sms","destination":"boss@example.org","message":"Hello"})");
    EXPECT_EQ(wireOrder(address.body), plainError(400, "destination is not a phone number"));
    // One comparison covers both refusals, since neither may have sent a mail.
    EXPECT_EQ(mails(), before);
}

TEST_F(PatientApiTest, APatientReadsOnlyTheirOwnStudy)
{
    DataModel::Cfg::Database otherStudy("OTHER_STUDY");
    auto other = DataModel::Cfg::StudyInfo::create(&otherStudy);
    other->setName("Pain diary");
    // Ties the second study to a protocol other than the patient's, so that it exists in the
    // database and is still foreign.
    other->setEdcInformation("protocol-id", "DEMO-2");
    auto otherVersion = DataModel::Cfg::StudyVersion::createNamed(&otherStudy, "v1", "");
    other->addVersion(otherVersion);
    auto lease = client();
    ASSERT_TRUE(otherStudy.store(lease));
    const std::string foreign = plainError(403, "study does not belong to the patient");
    for (const std::string route :
         {"StudyInfo", "ActiveVersion", "scheduled-events", "unscheduled-event-templates"})
    {
        // A foreign study with its own version, the patient's study with a foreign version, a
        // study that does not exist, and the name of MongoDB's administrative database. All get
        // the same 403, so the reply does not tell whether a study exists.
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
    // The patient's own study: one validate-pid request each time tells the protocol id.
    EXPECT_EQ(request("GET", "/api/patient/StudyInfo", token()).status, 200);
    // Four routes with four tokens make 16 refusals, and the successful read makes 17. The exact
    // list also shows that a refused request asks the capture server for nothing beyond
    // validate-pid.
    EXPECT_EQ(captureRequests(), std::vector<std::string>(17, "validate-pid"));
}

TEST_F(PatientApiTest, AFieldNameOutsideLettersDigitsAndDashesIsNotLookedUp)
{
    // The escapes decode to a quote and a closing bracket, so the field name that arrives is
    // "email']".
    const Reply refused = request("GET", "/api/patient/UserInfo/email%27%5D", token());
    EXPECT_EQ(wireOrder(refused.body),
              plainError(400, "a field name holds only letters, digits, '_' and '-'"));
    EXPECT_TRUE(captureRequests().empty());
}

TEST_F(PatientApiTest, NoLogLineAuditRecordOrErrorReplyHoldsAPatientPassword)
{
    // The start of each password used here; "-1", "-2" and "-3" tell them apart, so one search
    // finds them all.
    const std::string marker = "Pw-7f3e";
    std::vector<std::string> loggers;
    Poco::Logger::names(loggers);
    // The empty name is that of Poco's root logger.
    loggers.push_back("");
    Testing::LogCapture log(loggers);
    std::vector<std::string> errors;
    // Passes the reply through, so a request can be wrapped without changing its check, and keeps
    // the body of each reply other than 200 for the search at the end.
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
    // Three kinds of error reply follow: a token with a broken pair, a token whose password "-1"
    // was replaced by "-2", and a query that cannot be decoded.
    EXPECT_EQ(keep(request("GET", "/api/patient/Validate", t1 + ";patient-password")).status, 401);
    EXPECT_EQ(keep(request("GET", "/api/patient/Validate", t1)).status, 500);
    EXPECT_EQ(keep(request("GET",
                           "/api/patient/Activate?patient-id=DEMO-1-0002&patient-"
                           "password=" +
                               marker + "-3%zz"))
                  .status,
              400);

    // Without this, a capture that recorded nothing would pass the search below.
    EXPECT_FALSE(log.texts().empty());
    EXPECT_EQ(log.count(marker), 0u);
    for (const auto& record : auditRecords())
        EXPECT_EQ(record.find(marker), std::string::npos) << record;
    // One body for each of the three failing requests; fewer would mean that the loop below
    // searched too little.
    EXPECT_EQ(errors.size(), 3u);
    for (const std::string& error : errors)
        EXPECT_EQ(error.find(marker), std::string::npos) << error;
}

TEST_F(PatientApiTest, ThePatientsEventsWidgetsAndValuesAreReadAndWritten)
{
    // Ids of the app have two parts, the configuration id and the capture-server id of this
    // patient's occurrence. The helpers give the first, the literals the second.
    const std::string prep = idOf<DataModel::Cfg::ScheduledEvent>("sct.bp.w1.prep") + "_tp.0002.3";
    const std::string week = idOf<DataModel::Cfg::ScheduledEvent>("sct.bp.w1") + "_tp.0002.4";
    const std::string prepJson = scheduledEvent("sct.bp.w1.prep", "tp.0002.3", "WEEK-1-PREP",
                                                "Prepare the cuff", "2024-03-10T18:00:00");
    const std::string weekJson = scheduledEvent("sct.bp.w1", "tp.0002.4", "WEEK-1",
                                                "Week 1 measurement", "2024-03-11T08:00:00");
    EXPECT_EQ(read("scheduled-events"), "[" + prepJson + "," + weekJson + "]");
    // The plus of the zone offset is sent as %2B, since a bare plus in a query can be read as a
    // space. The preparation event of 10 March lies before the bound and drops out.
    EXPECT_EQ(read("scheduled-events?from-date=2024-03-11T08:00:00%2B01:00"), "[" + weekJson + "]");
    // What the app's new Date().toISOString() writes.
    EXPECT_EQ(read("scheduled-events?from-date=2024-03-11T07:59:59.999Z"), "[" + weekJson + "]");
    EXPECT_EQ(read("scheduled-events/" + week), weekJson);

    // The widgets of the week's event, by sequence number; one of them read alone.
    const std::string note = idOf<DataModel::Cfg::Measurement>("scm.note") + "_m.0002.12";
    // The value is null because nothing has been written yet; the PATCH further down changes it,
    // so the widget must be read before that.
    const std::string noteWidget =
        R"({"app-information":null,"condition":null,"description":"Anything unusual today?",)"
        R"("id":")" +
        widgetOf("scm.note") + R"(","measurements":[)" + value(note, "null") +
        R"(],"name":"NOTE","sequence":"18","type":"FIELD_STRING","type-information":[)"
        R"({"max-length":80,"single-line":true}]})";
    const std::string widgets = read("scheduled-events/" + week + "/widgets");
    for (const std::string name : {"VISIT-DATE", "WAKE-TIME", "NOTE", "DIARY"})
        EXPECT_NE(widgets.find(R"("name":")" + name), std::string::npos) << name;
    // Compares positions in the text, which follow the order of the list.
    EXPECT_LT(widgets.find("VISIT-DATE"), widgets.find("DIARY"));
    EXPECT_NE(widgets.find(noteWidget), std::string::npos) << widgets;
    EXPECT_EQ(read("scheduled-events/" + week + "/widgets/" + widgetOf("scm.note")), noteWidget);

    // Values written, also below the event's path, and read back alone and as a list.
    const std::string visit = idOf<DataModel::Cfg::Measurement>("scm.visit") + "_m.0002.10";
    EXPECT_EQ(write("PATCH", "measurements/" + note, R"({"value":"Slept badly"})"),
              value(note, "Slept badly"));
    EXPECT_EQ(write("PATCH", "scheduled-events/" + week + "/measurements/" + visit,
                    R"({"value":"2024-03-11"})"),
              value(visit, "2024-03-11"));
    EXPECT_EQ(read("measurements/" + note), value(note, "Slept badly"));
    // The list is asked for with an encoded space after the comma, which must not become part of
    // the second id. The reply keeps the order of the request.
    EXPECT_EQ(read("measurements?ids=" + visit + ",%20" + note),
              "[" + value(visit, "2024-03-11") + "," + value(note, "Slept badly") + "]");
    // The "1" sent does not come back: the reply holds the event's date and time.
    EXPECT_EQ(write("PATCH", "scheduled-events/" + week, R"({"value":"1"})"),
              value(week, "2024-03-11T08:00:00"));

    // Templates, and an unscheduled event started from one.
    const std::string headache =
        idOf<DataModel::Cfg::UnscheduledEvent>("evd.headache") + "_evd.headache";
    const std::string headacheJson =
        R"({"condition":null,"description":"Report a headache","id":")" + headache +
        R"(","name":"HEADACHE","template-id":")" + headache + R"(","value":""})";
    const std::string templates = read("unscheduled-event-templates");
    // Position 0 together with the trailing ",{" means that the headache template comes first and
    // at least one more follows.
    EXPECT_EQ(templates.find("[" + headacheJson + ",{"), 0u) << templates;
    EXPECT_NE(templates.find(R"("name":"DIZZINESS")"), std::string::npos);
    EXPECT_EQ(read("unscheduled-event-templates/" + headache), headacheJson);
    const std::string started =
        write("POST", "unscheduled-events?template-id=" + headache, R"({})");
    // The configuration id stays that of the template; only the second part changes, from the
    // definition to the patient's first occurrence.
    const std::string event =
        idOf<DataModel::Cfg::UnscheduledEvent>("evd.headache") + "_evt.DEMO-1-0002.1";
    // The start time comes from the clock, so a pattern stands in for a fixed value. It still
    // demands whole minutes, with the seconds at 00.
    EXPECT_TRUE(
        Poco::RegularExpression(
            "^\\{\"condition\":null,\"description\":\"Report a headache\",\"id\":\"" + event +
            "\",\"name\":\"HEADACHE\",\"value\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:00\"}$")
            .match(started))
        << started;
    EXPECT_EQ(read("unscheduled-events/" + event), started);
    // The event's timepoint takes no value ("void"): the reply holds its date and time as the
    // capture server writes it.
    const std::string at = started.substr(started.size() - 21, 16);  // 2024-03-16T09:00
    EXPECT_EQ(write("PATCH", "unscheduled-events/" + event, R"({"value":"1"})"),
              value(event, at.substr(8, 2) + "/" + at.substr(5, 2) + "/" + at.substr(0, 4) + " " +
                               at.substr(11, 5)));
}

TEST_F(PatientApiTest, AResetGivesAnEnlistmentWithoutPasswordItsFirstOne)
{
    // The enlistment has no password yet, so the "any" in the token matches nothing and the reset
    // still succeeds. Once a password is set, the same call is refused, as the table of the first
    // test shows.
    const Reply reset = request("PATCH", "/api/patient/ResetPassword", token("DEMO-1-0001", "any"),
                                kJson, R"({"new-password":"first"})");
    EXPECT_EQ(reset.status, 200) << reset.body;
    EXPECT_EQ(wireOrder(reset.body), R"({"auth-token":")" + token("DEMO-1-0001", "first") +
                                         R"(","patient-id":"DEMO-1-0001","patient-password":)"
                                         R"("first"})");
    EXPECT_EQ(reset.header("Cache-Control"), "no-store");
    EXPECT_EQ(request("GET", "/api/patient/Validate", token("DEMO-1-0001", "first")).status, 200);
}

TEST_F(PatientApiTest, AWidgetOfAnUnscheduledEventIsReadUnderTheEventsOccurrence)
{
    const std::string headache =
        idOf<DataModel::Cfg::UnscheduledEvent>("evd.headache") + "_evd.headache";
    const std::string event =
        idOf<DataModel::Cfg::UnscheduledEvent>("evd.headache") + "_evt.DEMO-1-0002.1";
    write("POST", "unscheduled-events?template-id=" + headache, "");
    // The second part is the occurrence's id with one more number for the measurement, so the
    // event has to be started before this id can be written to.
    const std::string severity =
        idOf<DataModel::Cfg::Measurement>("evm.severity") + "_evt.DEMO-1-0002.1.1";
    // A JSON number is accepted as input and returned as a string.
    EXPECT_EQ(write("PATCH", "measurements/" + severity, R"({"value":4})"), value(severity, "4"));
    // The list hands out the widget's id with its own (empty) capture-server id as second part.
    const std::string listed = read("unscheduled-events/" + event + "/widgets");
    const std::string widget = widgetOf("evm.severity");
    EXPECT_NE(listed.find(R"("id":")" + widget + R"(","measurements":[)" + value(severity, "4")),
              std::string::npos)
        << listed;
    const std::string alone = read("unscheduled-events/" + event + "/widgets/" + widget);
    // The closing bracket right after the value shows that the widget holds this one measurement
    // and no other.
    EXPECT_NE(alone.find(R"(","measurements":[)" + value(severity, "4") + "]"), std::string::npos)
        << alone;
}

TEST_F(PatientApiTest, OneTimepointWithoutDateAndTimeLeavesOnlyItselfOutOfTheFilteredList)
{
    // Replaces the date of the preparation timepoint with text that cannot be parsed.
    fake().addFault(R"({"match": {"name": "timepoint"}, "record": "tp.0002.3",)"
                    R"( "fields": {"expected-date-time": "soon"}})");
    Testing::LogCapture log("PatientConnector");
    const std::string week = scheduledEvent("sct.bp.w1", "tp.0002.4", "WEEK-1",
                                            "Week 1 measurement", "2024-03-11T08:00:00");
    // The bound lies before both events, so the preparation event is left out for its unreadable
    // date and not for being too early.
    EXPECT_EQ(read("scheduled-events?from-date=2024-01-01T00:00:00"), "[" + week + "]");
    // The event left out is reported once, so it does not vanish without a trace.
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    // A date without a time is refused, not taken as midnight.
    const Reply refused =
        request("GET", "/api/patient/scheduled-events?from-date=2024-03-11", token());
    EXPECT_EQ(wireOrder(refused.body), plainError(400, "from-date is not a date and time"));
}

TEST_F(PatientApiTest, AnIdListAboveOneHundredIsNotRequestedIdById)
{
    // One id here and 100 from the loop make 101, the smallest count above the limit.
    std::string ids = "x";
    for (int i = 0; i < 100; ++i)
        ids += ",x" + std::to_string(i);
    const Reply refused = request("GET", "/api/patient/measurements?ids=" + ids, token());
    EXPECT_EQ(wireOrder(refused.body), plainError(400, "ids holds more than 100 ids"));
    EXPECT_TRUE(captureRequests().empty());
}
