// The patient handler's routes behind the service's request handler factory on 127.0.0.1, with
// recording fakes in place of the patient connector and the notifier, and the study
// configurations in the MongoDB stand-in.

#include <Poco/JSON/Parser.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HTTPRequestHandlerFactory.h"
#include "connectors/JsonReply.h"
#include "connectors/MemoryRelease.h"
#include "connectors/PatientConnector.h"
#include "connectors/RequestReader.h"
#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "tests/integration/connectors/RecordingPatient.h"
#include "tests/support/HttpExchange.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{
using Testing::HttpReply;
using Testing::RecordingNotifier;
using Testing::RecordingPatient;
using Token = PatientConnector::Token;

// Used both as the Content-Type of requests with a JSON body and as the value expected back on a
// reply.
const std::string kJson = "application/json";
// Serves as the database name under which storeStudies() saves the study and as the study id in
// the tokens. Other spellings, such as "demo study.1", appear in the tests on purpose to show that
// replies come back with this form.
const std::string kStudy = "DEMO_STUDY_1";

// Any JSON text in the form the handler writes without indentation.
std::string compact(const std::string& json)
{
    // Expected and received texts can both go through here, so indentation and spacing drop out of
    // a comparison. Where an expected text is compared without this step, as in the password test,
    // it must already match the rewritten form byte for byte.
    Poco::JSON::Parser parser;
    const Poco::Dynamic::Var parsed = parser.parse(json);
    // The parser hands back either an array or an object pointer inside the Var, and the two need
    // different extractions. Error replies are arrays with one object, most successful ones are
    // plain objects.
    if (parsed.type() == typeid(Poco::JSON::Array::Ptr))
        return JsonReply::text(parsed.extract<Poco::JSON::Array::Ptr>(), 0);
    // Whatever is not an array is taken for an object, so a reply that is a bare number or string
    // makes extract() throw and fails the test.
    return JsonReply::text(parsed.extract<Poco::JSON::Object::Ptr>(), 0);
}

// The reply for a refusal or exception the handler words itself: an array of one object in which
// the status is text, so 400 becomes "400". The message is inserted without escaping and must
// therefore hold no double quote or backslash. The members stand in alphabetical order because
// some tests compare this text directly with the output of compact().
std::string plainError(int status, const std::string& message)
{
    return R"([{"message":")" + message + R"(","status":")" + std::to_string(status) + R"("}])";
}

// The reply when a failed call status of the patient connector is passed on. In contrast to
// plainError(), "status" is the word "error", not the HTTP number, and the sender names the
// recording class. The message is inserted unescaped here as well.
std::string statusError(const std::string& message)
{
    return R"([{"debug":"empty","message":")" + message +
           R"(","sender":"RecordingPatient","status":"error"}])";
}

// Builds an event whose name and description are fixed, so that scheduledJson() can predict its
// JSON from the id and value alone. A change to "Visit" or "At home" must be made in both
// functions.
std::shared_ptr<DataModel::App::ScheduledEvent> scheduled(const std::string& id,
                                                          const std::string& value)
{
    auto event = std::make_shared<DataModel::App::ScheduledEvent>("Visit", "At home", id);
    event->setValue(value);
    return event;
}

// "?" is written as null.
std::string scheduledJson(const std::string& id, const std::string& value)
{
    // The three null members are those scheduled() leaves unset. Other markers such as "!" and "-"
    // are expected as ordinary strings: scheduledJson("E_4", "!") gives "value":"!", while "?"
    // gives "value":null.
    return R"({"condition":null,"description":"At home","id":")" + id +
           R"(","name":"Visit","notification":null,"value":)" +
           (value == "?" ? "null" : "\"" + value + "\"") + R"(,"window":null})";
}

// The expected JSON of the widget "W_1" that two rows of the route table build, one as an element
// of a list and one alone. Its name, unit text and id must agree with the constructor arguments in
// those rows.
const std::string kWidgetJson =
    R"({"app-information":null,"condition":null,"description":"kg","id":"W_1",)"
    R"("measurements":[],"name":"Weight","sequence":"0","type":"KEYPAD_NUMBER",)"
    R"("type-information":null})";

// One HTTP server runs for the whole suite while the recording objects are replaced for each test,
// and in places for each request. That works because the server's maker reads the static pointers
// when it is called. A test therefore prepares patient_ and notifier_, sends a request through
// request(), and then reads calls(). The pointers are exchanged between requests, not while one is
// under way, since the server works on its own threads.
class PatientRoutesTest : public Testing::MongoStandInTest
{
public:
    static void SetUpTestSuite()
    {
        MongoStandInTest::SetUpTestSuite();
        settings_.setHost(host());
        settings_.setPort(static_cast<int>(port()));
        // The default makers are kept for the other handlers; just the patient entry is replaced,
        // so requests still pass through the real routing of the factory.
        HTTPRequestHandlerFactory::Makers makers = HTTPRequestHandlerFactory::defaultMakers();
        // The lambda captures nothing and reads the static members at each call. A handler made
        // after freshFakes() thus gets the new objects although the server was started long before
        // them.
        makers.patient = [](const HTTPRequestHandlerFactory::Records&)
        { return new PatientConnector("/api/patient", patient_, notifier_, settings_); };
        // Port 0 lets the system choose a free port, so parallel test runs do not collide.
        // request() asks the server for the number actually bound.
        Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
        // The server takes over ownership of the factory and of the parameters, which is why both
        // are created with a bare new and are not deleted here.
        server_ = std::make_unique<Poco::Net::HTTPServer>(
            new HTTPRequestHandlerFactory(HTTPRequestHandlerFactory::Records{}, makers,
                                          Poco::Logger::get("PatientRoutesTest.requests")),
            socket, new Poco::Net::HTTPServerParams);
        server_->start();
    }

    static void TearDownTestSuite()
    {
        server_->stopAll(true);
        server_.reset();
        MongoStandInTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        MongoStandInTest::SetUp();
        freshFakes();
        storeStudies();
    }

protected:
    // A patient connector and a notifier that have recorded nothing yet.
    static void freshFakes()
    {
        patient_ = std::make_shared<RecordingPatient>();
        patient_->mongoHost = host();
        patient_->mongoPort = static_cast<int>(port());
        notifier_ = std::make_shared<RecordingNotifier>();
    }

    // Sends one request to the suite's server and returns the complete reply. An empty token or
    // content type means that the header is left out, so this function cannot send a header with
    // an empty value. Tests needing further headers call httpExchange() directly.
    static HttpReply request(const std::string& method, const std::string& target,
                             const std::string& token = "", const std::string& contentType = "",
                             const std::string& body = "")
    {
        std::vector<std::pair<std::string, std::string>> headers;
        if (!token.empty())
            headers.emplace_back("Auth-Token", token);
        if (!contentType.empty())
            headers.emplace_back("Content-Type", contentType);
        return Testing::httpExchange(server_->port(), method, target, headers, body);
    }

    // The calls of the patient connector, then those of the notifier, joined by " ; ".
    static std::string calls()
    {
        // The two recordings are simply put one after the other. The text shows the order within
        // each object but not between the two: "validate(...) ; send(...)" would read the same if
        // the message had been sent first.
        std::vector<std::string> all = patient_->calls;
        all.insert(all.end(), notifier_->calls.begin(), notifier_->calls.end());
        std::string text;
        // The separator goes before each call except the first, so no call at all gives "". The
        // tests compare with that to show that a request was refused before it reached either
        // object.
        for (const std::string& call : all)
            text += (text.empty() ? "" : " ; ") + call;
        return text;
    }

    // The token for patient P-1 with password W. For the defaults it reads
    // "patient-id=P-1;patient-password=W;study-id=DEMO_STUDY_1;version-id=" followed by the
    // version's id. The study id can be replaced to test spellings that differ from the stored
    // one.
    std::string token(const std::string& versionId, const std::string& studyId = kStudy) const
    {
        return PatientConnector::authTokenText({"P-1", "W", studyId, versionId});
    }

    // DEMO_STUDY_1 of protocol PRO-A with the versions v1 (active), v2 and v3, whose document
    // is gone; NOACTIVE of PRO-A without an active version.
    void storeStudies()
    {
        // This one lease carries the writes for both studies, including the later update and
        // removal.
        auto lease = client();
        DataModel::Cfg::Database demo(kStudy);
        auto study = DataModel::Cfg::StudyInfo::create(&demo);
        // The texts set here and on the first version come back in the expected replies of
        // Activate, ActiveVersion and StudyInfo, so a change must be repeated there.
        study->setName("Demo study");
        study->setDescription("Blood pressure at home");
        study->setEdcInformation("protocol-id", "PRO-A");
        // "v1" is the version's name, which replies give as version-name. Its id is a different
        // value, fetched further down and used in tokens.
        auto first = DataModel::Cfg::StudyVersion::createNamed(&demo, "v1", "first");
        first->setStudyCenterName("Study centre");
        first->setStudyCenterPhone("+31 20 555 0100");
        study->addVersion(first);
        auto second = DataModel::Cfg::StudyVersion::createNamed(&demo, "v2", "second");
        study->addVersion(second);
        auto third = DataModel::Cfg::StudyVersion::createNamed(&demo, "v3", "third");
        study->addVersion(third);
        // A failed ASSERT leaves just this function, which must return void for that reason. As it
        // is called from SetUp(), googletest then does not run the test body.
        ASSERT_TRUE(demo.store(lease));
        v1 = first->id();
        v2 = second->id();
        v3 = third->id();
        // The active version is set by a separate update after storing. $set changes the named
        // field alone and leaves the rest of the study document as it was stored.
        Poco::MongoDB::Document active;
        link(active.addNewDocument("$set"), "_active-version", "version", v1);
        ASSERT_TRUE(lease.update(kStudy, "study", *withId(study->id()), active).succeeded());
        // The version is removed after the study was stored, so the study still lists it although
        // the document is missing. The StudyInfo row with a token of v3 relies on this to get its
        // 404.
        ASSERT_TRUE(lease.remove(kStudy, "version", *withId(v3)).succeeded());

        // Here the $set step is absent, so Activate finds the study but no active version and
        // answers 400 with "active study missing".
        DataModel::Cfg::Database inactive("NOACTIVE");
        auto other = DataModel::Cfg::StudyInfo::create(&inactive);
        other->setEdcInformation("protocol-id", "PRO-A");
        other->addVersion(DataModel::Cfg::StudyVersion::createNamed(&inactive, "draft", ""));
        ASSERT_TRUE(inactive.store(lease));
    }

    // The ids of the three versions, not their names. They are filled anew by storeStudies()
    // before each test, so expected texts containing them have to be built inside the test body
    // and cannot be constants.
    std::string v1;
    std::string v2;
    std::string v3;

    // These members are static because the server and its maker are shared by the whole suite,
    // while googletest creates a new fixture object for each test.
    static inline PatientConnector::Settings settings_;
    static inline std::shared_ptr<RecordingPatient> patient_;
    static inline std::shared_ptr<RecordingNotifier> notifier_;
    static inline std::unique_ptr<Poco::Net::HTTPServer> server_;
};

using Prepare = std::function<void(RecordingPatient&, RecordingNotifier&)>;

// Returns a preparation step that makes one named operation report a failure with this code and
// message. The step runs later, against the object that exists at that time.
Prepare failing(const std::string& operation, int code, const std::string& message)
{
    // Capturing by copy is needed because the step outlives the arguments: it is stored in the
    // table and called in the loop, after the strings passed to failing() are gone.
    return [=](RecordingPatient& patient, RecordingNotifier&)
    { patient.failing[operation] = RecordingPatient::status(code, message); };
}
}  // namespace

// A table of requests, each with the expected status, body and calls to the recording objects.
// Comparing the calls shows which arguments a route passes on and also how far a refused request
// got. A new route or error path is covered by adding a row.
TEST_F(PatientRoutesTest, EveryRouteCallsItsOperationAndAnswersItsReply)
{
    // One row of the table. The fields are filled by position, so a new field has to go at the end
    // or be added to each row.
    struct Case
    {
        std::string method;
        std::string target;
        std::string token;  // "" sends no Auth-Token
        std::string contentType;
        std::string body;
        // Runs on fresh objects just before the request; nullptr keeps their default behaviour.
        Prepare prepare;
        int status;
        // Compared after compact(), so it may be written without regard to spacing.
        std::string reply;
        std::string calls;  // joined by " ; "
    };
    const std::string t1 = token(v1);
    // Shared by Activate and ActiveVersion, which answer alike. The study id is the stored
    // spelling and the version is the active one, whatever the request carried: a study "demo
    // study.1" is answered as DEMO_STUDY_1, and a token of v2 yields v1.
    const std::string activation =
        R"({"auth-token":"patient-id=P-1;patient-password=W;study-id=DEMO_STUDY_1;version-id=)" +
        v1 +
        R"(","patient-id":"P-1","patient-password":"W","study-id":"DEMO_STUDY_1",)"
        R"("study-name":"Demo study","version-id":")" +
        v1 + R"(","version-name":"v1"})";
    // The arguments that study-bound operations record first: patient, password, study and
    // version, taken from the token t1.
    const std::string viaP1 = "P-1,W," + kStudy + "," + v1;
    // Code -3 from an operation bound to a study is answered in this plain form with 403.
    // EnlistmentInfo differs: there the same code also gives 403, but the call status itself is
    // the body, as in statusError().
    const std::string foreign = plainError(403, "study does not belong to the patient");
    // Expected for a missing token, for one lacking a part, and for one with an extra part such as
    // a second "version-id" without a value.
    const std::string tokenRefused = plainError(401, "Provided token is invalid");
    const std::string sms = R"({"notify-type":"sms","destination":"+4915112345678",)"
                            R"("message":"Time for your measurement"})";
    // The values surround the from-date 2016-03-15T14:30:00 used below: E_2 is one second before
    // it, E_3 equals it and E_7 is later. The others have no usable date; E_6 has the right shape
    // but impossible numbers such as month 99.
    const auto events = [](RecordingPatient& patient, RecordingNotifier&)
    {
        patient.scheduledEvents = {
            scheduled("E_1", "?"),
            scheduled("E_2", "2016-03-15T14:29:59"),
            scheduled("E_3", "2016-03-15T14:30:00"),
            scheduled("E_4", "!"),
            scheduled("E_5", "-"),
            scheduled("E_6", "2016-99-99T99:99:00"),
            scheduled("E_7", "2016-03-16T08:00:00"),
        };
    };
    // The complete list in its original order, expected without a from-date and also for the
    // from-date "?", sent as %3F, which switches the filter off. Events without a usable date are
    // kept in that case.
    const std::string allEvents =
        "[" + scheduledJson("E_1", "?") + "," + scheduledJson("E_2", "2016-03-15T14:29:59") + "," +
        scheduledJson("E_3", "2016-03-15T14:30:00") + "," + scheduledJson("E_4", "!") + "," +
        scheduledJson("E_5", "-") + "," + scheduledJson("E_6", "2016-99-99T99:99:00") + "," +
        scheduledJson("E_7", "2016-03-16T08:00:00") + "]";
    // The bound is inclusive: E_3 at exactly 14:30:00 stays, E_2 at 14:29:59 goes. The same result
    // is expected for +02:00, Z and .999Z, because the filter compares the written date and time
    // down to whole seconds.
    const std::string fromDateKept = "[" + scheduledJson("E_3", "2016-03-15T14:30:00") + "," +
                                     scheduledJson("E_7", "2016-03-16T08:00:00") + "]";
    // Together with the loop this makes m0 to m100, that is 101 ids, the smallest number above the
    // limit of 100.
    std::string manyIds = "m0";
    for (int i = 1; i <= 100; ++i)
        manyIds += ",m" + std::to_string(i);
    // The expected body for a value that was read or stored. The text always appears in quotes, so
    // a number sent as 72.0 is expected back as "72".
    const auto value = [](const std::string& id, const std::string& text)
    { return R"({"id":")" + id + R"(","value":")" + text + R"("})"; };

    // An empty last field means that the request was refused before any operation ran. The notify
    // rows show the order of checks: a body that is no JSON object is refused with no call, while
    // a bad notify-type or destination is reported after validate(). ResetPassword records
    // changePassword(P-1,,N), with an empty old password, where ChangePassword passes the one from
    // the token.
    const std::vector<Case> cases{
        // The frame.
        {"GET", "/api/patient/Validate", t1, "text/plain", "", nullptr, 400,
         plainError(400, "Unsupported content-type, application/json expected."), ""},
        {"DELETE", "/api/patient/Activate", "", "", "", nullptr, 400,
         plainError(400, "DELETE is not supported"), ""},
        {"PUT", "/api/patient/Activate", "", "", "", nullptr, 400,
         plainError(400, "PUT is not supported"), ""},
        {"GET", "/api/patient/other", t1, "", "", nullptr, 400,
         plainError(400, "can't resolve URI"), ""},
        {"GET", "/api/patient", t1, "", "", nullptr, 400, plainError(400, "can't resolve URI"), ""},
        {"GET", "/api/patient/EnlistmentInfo/x", t1, "", "", nullptr, 400,
         plainError(400, "can't resolve URI"), ""},
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=W%zz", "", "", "", nullptr,
         400, plainError(400, "malformed query"), ""},
        {"POST", "/api/patient/notify", t1, kJson, "[1]", nullptr, 500,
         plainError(500, "exception: 'JSON Exception: the body is no JSON object'"), ""},
        {"POST", "/api/patient/notify", t1, kJson, R"({"notify-type":"sms" "x"})", nullptr, 500,
         plainError(500, "exception: 'JSON Exception: the body is no JSON object'"), ""},
        {"PATCH", "/api/patient/ChangePassword", t1, kJson + "; charset=utf-8", "", nullptr, 500,
         plainError(500, "exception: 'Not found: the body has no member: new-password'"), ""},
        // The token.
        {"GET", "/api/patient/EnlistmentInfo", "", "", "", nullptr, 401, tokenRefused, ""},
        {"GET", "/api/patient/EnlistmentInfo", "patient-id=P-1;patient-password=W;study-id=S", "",
         "", nullptr, 401, tokenRefused, ""},
        {"GET", "/api/patient/EnlistmentInfo", t1 + ";version-id", "", "", nullptr, 401,
         tokenRefused, ""},
        // Activate.
        {"GET", "/api/patient//Activate/?patient-id=P-1&patient-password=W", "", "", "",
         [](RecordingPatient& patient, RecordingNotifier&)
         { patient.studyDatabase = "demo study.1"; },
         200, activation, "activate(P-1,W)"},
        {"GET", "/api/patient/Activate?patient-id=P-1", "", "", "", nullptr, 400,
         plainError(400, "patient-password missing"), ""},
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=", "", "", "", nullptr, 400,
         plainError(400, "patient-password has no value"), ""},
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=a%3Bb", "", "", "", nullptr,
         400,
         plainError(400,
                    "patient-password must not hold ';' or '=' nor begin or end with white "
                    "space"),
         ""},
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=W", "", "", "",
         failing("activate", -2, "enlistment is already activated."), 500,
         plainError(500, "enlistment is already activated."), "activate(P-1,W)"},
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=W", "", "", "",
         [](RecordingPatient& patient, RecordingNotifier&) { patient.studyDatabase = "NOACTIVE"; },
         400, plainError(400, "active study missing - [DEBUG]"), "activate(P-1,W)"},
        // Validate.
        {"GET", "/api/patient/Validate", t1, "", "", nullptr, 200, R"({"patient-id":"P-1"})",
         "validate(P-1,W)"},
        {"GET", "/api/patient/Validate?patient-password=X+Y", t1, "", "", nullptr, 200,
         R"({"patient-id":"P-1"})", "validate(P-1,X Y)"},
        {"GET", "/api/patient/Validate?patient-password=", t1, "", "", nullptr, 400,
         plainError(400, "patient-password has no value"), ""},
        // Of a repeated query parameter the first counts, also when it is empty.
        {"GET", "/api/patient/Validate?patient-password=X&patient-password=Y", t1, "", "", nullptr,
         200, R"({"patient-id":"P-1"})", "validate(P-1,X)"},
        {"GET", "/api/patient/measurements?ids=&ids=a", t1, "", "", nullptr, 400,
         plainError(400, "ids has no value"), ""},
        {"GET", "/api/patient/Validate", t1, "", "", failing("validate", -1, "validate-pid : PWD"),
         500, plainError(500, "validate-pid : PWD"), "validate(P-1,W)"},
        // ActiveVersion: the token of another version of the study gets the active one.
        {"GET", "/api/patient/ActiveVersion", token(v2, "Demo Study.1"), "", "", nullptr, 200,
         activation, "validateStudy(P-1,W,Demo Study.1," + v2 + ")"},
        {"GET", "/api/patient/ActiveVersion", t1, "", "",
         failing("validateStudy", -1, "validate-pid : PWD"), 500,
         plainError(500, "validate-pid : PWD"), "validateStudy(" + viaP1 + ")"},
        {"GET", "/api/patient/ActiveVersion", t1, "", "",
         failing("validateStudy", -3, "study does not belong to the patient"), 403, foreign,
         "validateStudy(" + viaP1 + ")"},
        // StudyInfo.
        {"GET", "/api/patient/StudyInfo", t1, "", "", nullptr, 200,
         R"({"study-center-name":"Study centre","study-center-phone":"+31 20 555 0100",)"
         R"("study-description":"Blood pressure at home","study-id":"DEMO_STUDY_1",)"
         R"("study-name":"Demo study","version-description":"first","version-name":"v1"})",
         "validateStudy(" + viaP1 + ")"},
        {"GET", "/api/patient/StudyInfo", t1, "", "",
         failing("validateStudy", -3, "study does not belong to the patient"), 403, foreign,
         "validateStudy(" + viaP1 + ")"},
        {"GET", "/api/patient/StudyInfo", token(v3), "", "", nullptr, 404,
         plainError(404, "Failed to Mongo read 'DEMO_STUDY_1.version' {_id:" + v3 + "}"),
         "validateStudy(P-1,W," + kStudy + "," + v3 + ")"},
        // EnlistmentInfo, with the call status's code as the HTTP status.
        {"GET", "/api/patient/EnlistmentInfo", t1, "", "", nullptr, 200,
         R"({"subject-id":"S-1","subject-nr":"0001"})", "getEnlistmentInfo(P-1,W)"},
        {"GET", "/api/patient/EnlistmentInfo", t1, "", "",
         failing("getEnlistmentInfo", -2, "subject : expired"), 401,
         statusError("subject : expired"), "getEnlistmentInfo(P-1,W)"},
        {"GET", "/api/patient/EnlistmentInfo", t1, "", "", failing("getEnlistmentInfo", -3, "no"),
         403, statusError("no"), "getEnlistmentInfo(P-1,W)"},
        {"GET", "/api/patient/EnlistmentInfo", t1, "", "", failing("getEnlistmentInfo", -4, "gone"),
         404, statusError("gone"), "getEnlistmentInfo(P-1,W)"},
        {"GET", "/api/patient/EnlistmentInfo", t1, "", "", failing("getEnlistmentInfo", -1, "x"),
         500, statusError("x"), "getEnlistmentInfo(P-1,W)"},
        // UserInfo.
        {"GET", "/api/patient/UserInfo/e-mail_2", t1, "", "", nullptr, 200,
         R"({"e-mail_2":"value of e-mail_2"})", "getInfo(P-1,W,e-mail_2)"},
        {"GET", "/api/patient/UserInfo/e%27mail", t1, "", "", nullptr, 400,
         plainError(400, "a field name holds only letters, digits, '_' and '-'"), ""},
        {"PATCH", "/api/patient/UserInfo/phone", t1, kJson, R"({"value":31205550100})", nullptr,
         200, R"({"phone":"stored 31205550100"})", "setInfo(P-1,W,phone,31205550100)"},
        {"PATCH", "/api/patient/UserInfo/phone", t1, kJson, R"({"value":""})", nullptr, 400,
         plainError(400, "value has no value"), ""},
        {"PATCH", "/api/patient/UserInfo/phone", t1, kJson, R"({"value":null})", nullptr, 500,
         plainError(500, "exception: 'Invalid argument: the body member is null: value'"), ""},
        {"PATCH", "/api/patient/UserInfo/phone", t1, kJson, R"({"value":"1"})",
         failing("setInfo", -1, "subject : refused"), 500, statusError("subject : refused"),
         "setInfo(P-1,W,phone,1)"},
        // ChangePassword and ResetPassword.
        {"PATCH", "/api/patient/ChangePassword", t1, kJson, R"({"new-password":"N 2"})", nullptr,
         200,
         R"({"auth-token":"patient-id=P-1;patient-password=N 2;study-id=DEMO_STUDY_1;version-id=)" +
             v1 + R"(","patient-id":"P-1","patient-password":"N 2"})",
         "changePassword(P-1,W,N 2)"},
        {"PATCH", "/api/patient/ResetPassword", token(v1, "Demo Study.1"), kJson,
         R"({"new-password":"N"})", nullptr, 200,
         R"({"auth-token":"patient-id=P-1;patient-password=N;study-id=Demo Study.1;version-id=)" +
             v1 + R"(","patient-id":"P-1","patient-password":"N"})",
         "changePassword(P-1,,N)"},
        {"PATCH", "/api/patient/ChangePassword", t1, kJson, R"({"new-password":""})", nullptr, 400,
         plainError(400, "new-password has no value"), ""},
        {"PATCH", "/api/patient/ChangePassword", t1, kJson, R"({"new-password":"N "})", nullptr,
         400,
         plainError(400, "new-password must not hold ';' or '=' nor begin or end with white space"),
         ""},
        {"PATCH", "/api/patient/ResetPassword", t1, kJson, R"({"new-password":"a=b"})", nullptr,
         400,
         plainError(400, "new-password must not hold ';' or '=' nor begin or end with white space"),
         ""},
        {"PATCH", "/api/patient/ChangePassword", t1, kJson, R"({"new-password":"N"})",
         failing("changePassword", -1, "changepassword : PWD"), 500,
         statusError("changepassword : PWD"), "changePassword(P-1,W,N)"},
        // notify: only for a patient the capture server knows, only to a phone number.
        {"POST", "/api/patient/notify", t1, kJson, sms, nullptr, 200,
         R"({"message":"SmsNotifier send message successfully","status":"success"})",
         "validate(P-1,W) ; send(+4915112345678,Time for your measurement)"},
        {"POST", "/api/patient/notify", t1, kJson, sms,
         failing("validate", -1, "validate-pid : PWD"), 500, statusError("validate-pid : PWD"),
         "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson, R"({"notify-type":"SMS"})", nullptr, 400,
         plainError(400, "notify-type unsupported value SMS"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson, R"({"notify-type":"e-mail"})", nullptr, 400,
         plainError(400, "notify-type unsupported value e-mail"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson, R"({"notify-type":""})", nullptr, 400,
         plainError(400, "notify-type has no value"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson,
         R"({"notify-type":"sms","destination":"","message":"m"})", nullptr, 400,
         plainError(400, "destination has no value"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson,
         R"({"notify-type":"sms","destination":"+4915112345678","message":""})", nullptr, 400,
         plainError(400, "message has no value"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson,
         R"({"notify-type":"sms","destination":"boss@example.org","message":"m"})", nullptr, 400,
         plainError(400, "destination is not a phone number"), "validate(P-1,W)"},
        {"POST", "/api/patient/notify", t1, kJson, sms,
         [](RecordingPatient&, RecordingNotifier& notifier)
         {
             // The send is still recorded, since the attempt is made; its result text becomes the
             // message of the 500 reply.
             notifier.succeeds = false;
             notifier.result = "SmsNotifier SMTP exception : refused";
         },
         500, plainError(500, "SmsNotifier SMTP exception : refused"),
         "validate(P-1,W) ; send(+4915112345678,Time for your measurement)"},
        // Scheduled events and the from-date filter, whose zone designators are not applied.
        {"GET", "/api/patient/scheduled-events", t1, "", "", events, 200, allEvents,
         "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events?from-date=%3F", t1, "", "", events, 200, allEvents,
         "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00%2B02:00", t1, "", "",
         events, 200, fromDateKept, "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00Z", t1, "", "", events,
         200, fromDateKept, "getScheduledEvents(" + viaP1 + ")"},
        // As JavaScript's toISOString writes it; fractions of a second are not compared.
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00.999Z", t1, "", "",
         events, 200, fromDateKept, "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00,5%2B0100", t1, "", "",
         events, 200, fromDateKept, "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00.Z", t1, "", "", events,
         400, plainError(400, "from-date is not a date and time"), ""},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30.000Z", t1, "", "", events,
         400, plainError(400, "from-date is not a date and time"), ""},
        {"GET", "/api/patient/scheduled-events?from-date=", t1, "", "", events, 400,
         plainError(400, "from-date has no value"), ""},
        {"GET", "/api/patient/scheduled-events?from-date=2016-02-30T00:00:00", t1, "", "", events,
         400, plainError(400, "from-date is not a date and time"), ""},
        {"GET", "/api/patient/scheduled-events?from-date=15/03/2016", t1, "", "", events, 400,
         plainError(400, "from-date is not a date and time"), ""},
        {"GET", "/api/patient/scheduled-events?from-date=2016-03-15T14:30:00%0A", t1, "", "",
         events, 400, plainError(400, "from-date is not a date and time"), ""},
        {"GET", "/api/patient/scheduled-events", t1, "", "",
         failing("getScheduledEvents", -3, "study does not belong to the patient"), 403, foreign,
         "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/unscheduled-event-templates", t1, "", "",
         failing("getUnscheduledEventTemplates", -3, "study does not belong to the patient"), 403,
         foreign, "getUnscheduledEventTemplates(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events", t1, "", "",
         failing("getScheduledEvents", -4, "Failed to Mongo read"), 404,
         statusError("Failed to Mongo read"), "getScheduledEvents(" + viaP1 + ")"},
        {"GET", "/api/patient/scheduled-events/E_1", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&)
         { patient.scheduledEvent = scheduled("E_1", "2016-03-15T14:30:00"); },
         200, scheduledJson("E_1", "2016-03-15T14:30:00"), "getScheduledEvent(" + viaP1 + ",E_1)"},
        {"GET", "/api/patient/scheduled-events/E_1", t1, "", "", nullptr, 200, "{}",
         "getScheduledEvent(" + viaP1 + ",E_1)"},
        {"PATCH", "/api/patient/scheduled-events/E_1", t1, kJson, R"({"value":"1"})", nullptr, 200,
         value("E_1", "2016-03-15T14:30:00"),
         "setScheduledEventValue(" + viaP1 + ",value=1,id=E_1,mime=)"},
        {"PATCH", "/api/patient/scheduled-events/E_1", t1, kJson, R"({"value":""})", nullptr, 400,
         plainError(400, "body.value has no value"), ""},
        // Templates and unscheduled events.
        {"GET", "/api/patient/unscheduled-event-templates", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&)
         {
             // The template's own id appears twice in the reply, as id and as template-id, and its
             // unset value as an empty string instead of null.
             patient.templates = {std::make_shared<DataModel::App::UnscheduledEventTemplate>(
                 "Headache", "Report it", "U_evd.1")};
         },
         200,
         R"([{"condition":null,"description":"Report it","id":"U_evd.1","name":"Headache",)"
         R"("template-id":"U_evd.1","value":""}])",
         "getUnscheduledEventTemplates(" + viaP1 + ")"},
        {"GET", "/api/patient/unscheduled-event-templates/U_evd.1", t1, "", "", nullptr, 200, "{}",
         "getUnscheduledEventTemplate(" + viaP1 + ",U_evd.1)"},
        {"POST", "/api/patient/unscheduled-events?template-id=U_evd.1", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&)
         {
             // The created event has an id of its own, U_tp.9, while the recorded call carries the
             // template id U_evd.1 from the query. This shows that the reply is built from what
             // the operation returned, not from the request.
             patient.unscheduledEvent =
                 std::make_shared<DataModel::App::UnscheduledEvent>("Headache", "", "U_tp.9");
             patient.unscheduledEvent->setValue("2016-03-16T09:00:00");
         },
         200,
         R"({"condition":null,"description":"","id":"U_tp.9","name":"Headache",)"
         R"("value":"2016-03-16T09:00:00"})",
         "createUnscheduledEvent(" + viaP1 + ",U_evd.1)"},
        {"POST", "/api/patient/unscheduled-events", t1, kJson, R"({"template-id":"U_evd.1"})",
         nullptr, 400, plainError(400, "template-id missing"), ""},
        {"POST", "/api/patient/unscheduled-events?template-id=", t1, "", "", nullptr, 400,
         plainError(400, "template-id has no value"), ""},
        {"GET", "/api/patient/unscheduled-events/U_tp.9", t1, "", "", nullptr, 200, "{}",
         "getUnscheduledEvent(" + viaP1 + ",U_tp.9)"},
        {"PATCH", "/api/patient/unscheduled-events/U_tp.9", t1, kJson, R"({"value":"yes"})",
         nullptr, 200, value("U_tp.9", "2016-03-16T09:00:00"),
         "setUnscheduledEventValue(" + viaP1 + ",value=yes,id=U_tp.9,mime=)"},
        // Measurements; numbers of the body become text.
        {"GET", "/api/patient/measurements?ids=a,%20b,,c", t1, "", "", nullptr, 200,
         "[" + value("a", "v a") + "," + value("b", "v b") + "," + value("c", "v c") + "]",
         "getMeasurements(" + viaP1 + ",[a,b,c])"},
        {"GET", "/api/patient/measurements", t1, "", "", nullptr, 400,
         plainError(400, "ids missing"), ""},
        {"GET", "/api/patient/measurements?ids=", t1, "", "", nullptr, 400,
         plainError(400, "ids has no value"), ""},
        {"GET", "/api/patient/measurements?ids=" + manyIds, t1, "", "", nullptr, 400,
         plainError(400, "ids holds more than 100 ids"), ""},
        {"GET", "/api/patient/measurements/M_m.1", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&)
         { patient.measurement = std::make_shared<DataModel::App::Value>("!", "M_m.1", ""); },
         200, R"({"id":"M_m.1","value":null})", "getMeasurement(" + viaP1 + ",M_m.1)"},
        {"GET", "/api/patient/measurements/M_m.1", t1, "", "", nullptr, 200, "{}",
         "getMeasurement(" + viaP1 + ",M_m.1)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":72.0})", nullptr, 200,
         value("M_m.1", "72"), "setMeasurementValue(" + viaP1 + ",value=72,id=M_m.1,mime=)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":0.1})", nullptr, 200,
         value("M_m.1", "0.1"), "setMeasurementValue(" + viaP1 + ",value=0.1,id=M_m.1,mime=)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":1e21})", nullptr, 200,
         value("M_m.1", "1e+21"), "setMeasurementValue(" + viaP1 + ",value=1e+21,id=M_m.1,mime=)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":true})", nullptr, 200,
         value("M_m.1", "true"), "setMeasurementValue(" + viaP1 + ",value=true,id=M_m.1,mime=)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":"?"})", nullptr, 200,
         R"({"id":"M_m.1","value":null})",
         "setMeasurementValue(" + viaP1 + ",value=?,id=M_m.1,mime=)"},
        {"PATCH", "/api/patient/scheduled-events/E_1/measurements/M_m.9", t1, kJson,
         R"({"value":"aGVsbG8=","mime-type":"image/png"})", nullptr, 200,
         value("M_m.9", "aGVsbG8="),
         "setMeasurementValue(" + viaP1 + ",value=aGVsbG8=,id=M_m.9,mime=image/png)"},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":"1","mime-type":null})",
         nullptr, 500,
         plainError(500, "exception: 'Invalid argument: the body member is null: mime-type'"), ""},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"mime-type":"text/plain"})",
         nullptr, 500, plainError(500, "exception: 'Not found: the body has no member: value'"),
         ""},
        {"PATCH", "/api/patient/measurements/M_m.1", t1, kJson, R"({"value":"x"})",
         failing("setMeasurementValue", -1, "Value has unsupported value"), 500,
         statusError("Value has unsupported value"),
         "setMeasurementValue(" + viaP1 + ",value=x,id=M_m.1,mime=)"},
        // Widgets: the single widget of an unscheduled event is read under the event's
        // occurrence.
        {"GET", "/api/patient/scheduled-events/E_1/widgets", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&) {
             // The list answer wraps this widget in an array. The row after it leaves the list
             // empty and expects "[]", not an error.
             patient.widgets = {
                 std::make_shared<DataModel::App::Widget>(0x20001, "Weight", "kg", "W_1")};
         },
         200, "[" + kWidgetJson + "]", "getWidgets(" + viaP1 + ",E_1,scheduled)"},
        {"GET", "/api/patient/unscheduled-events/U_tp.9/widgets", t1, "", "", nullptr, 200, "[]",
         "getWidgets(" + viaP1 + ",U_tp.9,unscheduled)"},
        {"GET", "/api/patient/scheduled-events/E_1/widgets/W_1", t1, "", "",
         [](RecordingPatient& patient, RecordingNotifier&) {
             // A widget that is not set is answered with "{}", as the next row shows. That row
             // also shows the id being replaced: for the event U_tp.9 the connector is asked for
             // W_tp.9, and the W_wid.4 of the path is not passed on.
             patient.widget =
                 std::make_shared<DataModel::App::Widget>(0x20001, "Weight", "kg", "W_1");
         },
         200, kWidgetJson, "getWidget(" + viaP1 + ",W_1)"},
        {"GET", "/api/patient/unscheduled-events/U_tp.9/widgets/W_wid.4", t1, "", "", nullptr, 200,
         "{}", "getWidget(" + viaP1 + ",W_tp.9)"},
        {"GET", "/api/patient/scheduled-events/E_1/widgets", t1, "", "",
         failing("getWidgets", -4, "Failed to Mongo read"), 404,
         statusError("Failed to Mongo read"), "getWidgets(" + viaP1 + ",E_1,scheduled)"},
    };
    for (const Case& c : cases)
    {
        // Without this, the calls of earlier rows would show up in calls(), and a failure prepared
        // for one row would still hold in the next.
        freshFakes();
        // A row with nullptr leaves the function empty, and calling an empty std::function would
        // throw.
        if (c.prepare)
            c.prepare(*patient_, *notifier_);
        const HttpReply reply = request(c.method, c.target, c.token, c.contentType, c.body);
        // The rows share the same checks, so this text is what tells them apart in a failure
        // message.
        const std::string label = c.method + " " + c.target + " " + c.body;
        EXPECT_EQ(reply.status, c.status) << label << "\n" << reply.body;
        // Checks that the reason phrase in the status line belongs to the code, which a handler
        // could otherwise set independently of each other.
        EXPECT_EQ(reply.reason, Testing::standardReason(c.status)) << label;
        EXPECT_EQ(compact(reply.body), compact(c.reply)) << label;
        // Exact comparison, so an additional call fails the row just as a missing one does.
        EXPECT_EQ(calls(), c.calls) << label;
    }
}

// Six characters at three positions on three routes make 54 requests. Each must end in a 400 that
// names the parameter or body member, before any operation is called.
TEST_F(PatientRoutesTest, PasswordsWithCharactersNoHeaderCarriesAreRefusedOnEveryRoute)
{
    // Each character at the start, inside and at the end of a password; an accepted one would
    // come back in a token that no later request could send.
    const std::vector<std::pair<std::string, std::string>> characters{
        {"%01", "\\u0001"}, {"%09", "\\t"},     {"%0A", "\\n"},
        {"%0D", "\\r"},     {"%1F", "\\u001f"}, {"%7F", "\\u007f"}};
    // Each character is needed in two notations: percent-encoded for the query of Activate and as
    // a JSON escape for the body of the two PATCH routes. A raw control character would break the
    // request line or the JSON before the password check.
    for (const auto& [escaped, json] : characters)
    {
        // The pairs put the character first, in the middle and last; for a line feed in the query
        // this gives "%0Apw", "p%0Aw" and "pw%0A". The outer positions matter because trimming
        // white space there could hide a tab or line break from the check.
        for (const auto& [before, after] :
             std::vector<std::pair<std::string, std::string>>{{"", "pw"}, {"p", "w"}, {"pw", ""}})
        {
            // An ordinary token, so that the new password is the one thing the two PATCH routes
            // can object to.
            const std::string reset = token(v1);
            const struct
            {
                std::string method;
                std::string target;
                std::string token;
                std::string body;
                // The name with which the error message begins; it is patient-password in the
                // query but new-password in the bodies.
                std::string key;
            } routes[] = {
                {"GET",
                 "/api/patient/Activate?patient-id=P-1&patient-password=" + before + escaped +
                     after,
                 "", "", "patient-password"},
                {"PATCH", "/api/patient/ChangePassword", reset,
                 R"({"new-password":")" + before + json + after + R"("})", "new-password"},
                {"PATCH", "/api/patient/ResetPassword", reset,
                 R"({"new-password":")" + before + json + after + R"("})", "new-password"},
            };
            for (const auto& route : routes)
            {
                // Clears the recorded calls by replacing the patient connector. The notifier from
                // SetUp() stays, and calls() would still show it if one of these routes sent a
                // message.
                patient_ = std::make_shared<RecordingPatient>();
                const HttpReply reply = request(route.method, route.target, route.token,
                                                route.body.empty() ? "" : kJson, route.body);
                const std::string label = route.target + " " + route.body;
                EXPECT_EQ(reply.status, 400) << label;
                // The expected text is not passed through compact() here, so this relies on
                // plainError() writing the members in the same order and without spaces.
                EXPECT_EQ(compact(reply.body),
                          plainError(400, route.key + " must not hold control characters"))
                    << label;
                EXPECT_EQ(calls(), "") << label;
            }
        }
    }
}

// Checks what compact() hides in the other tests: the exact layout of a body, the headers and the
// transfer coding.
TEST_F(PatientRoutesTest, RepliesAreIndentedJsonAndThoseWithCredentialsAreNotCached)
{
    const HttpReply info = request("GET", "/api/patient/EnlistmentInfo", token(v1));
    // Two spaces per level, and no line break after the closing brace.
    EXPECT_EQ(info.body, "{\n  \"subject-id\": \"S-1\",\n  \"subject-nr\": \"0001\"\n}");
    EXPECT_EQ(info.header("Content-Type"), "application/json");
    // The reply is sent in chunks, so a client cannot count on a Content-Length.
    EXPECT_TRUE(info.chunked);
    // Sent without a token to get an error reply, whose array adds one more level of indentation.
    const HttpReply refused = request("GET", "/api/patient/EnlistmentInfo");
    EXPECT_EQ(refused.body,
              "[\n  {\n    \"message\": \"Provided token is invalid\",\n    \"status\": \"401\"\n  "
              "}\n]");

    struct Case
    {
        std::string method;
        std::string target;
        std::string body;
        // False expects "Cache-Control: no-store", true expects no such header, which header()
        // gives as an empty text. It does not mean that the reply asks to be cached.
        bool cached;
    };
    // The ResetPassword row with an empty password is refused, yet no-store is expected there too:
    // the header depends on the route, not on the outcome.
    const std::vector<Case> cases{
        {"GET", "/api/patient/Activate?patient-id=P-1&patient-password=W", "", false},
        {"GET", "/api/patient/ActiveVersion", "", false},
        {"PATCH", "/api/patient/ChangePassword", R"({"new-password":"N"})", false},
        {"PATCH", "/api/patient/ResetPassword", R"({"new-password":"N"})", false},
        {"PATCH", "/api/patient/ResetPassword", R"({"new-password":""})", false},
        {"GET", "/api/patient/Validate", "", true},
        {"GET", "/api/patient/StudyInfo", "", true},
    };
    // Activate looks up the study through this database name, so it has to name one that
    // storeStudies() has saved.
    patient_->studyDatabase = kStudy;
    for (const auto& [method, target, body, cached] : cases)
    {
        // The token goes out with every row for simplicity, including Activate, which takes the
        // patient from its query.
        const HttpReply reply = request(method, target, token(v1), body.empty() ? "" : kJson, body);
        EXPECT_EQ(reply.header("Cache-Control"), cached ? "" : "no-store") << target << body;
    }
}

// Two sides of the same rule: a large value gets through on the two measurement routes, and a body
// one byte over its route's limit is refused on these and on other routes.
TEST_F(PatientRoutesTest, OnlyAMeasurementsValueMayBeAsLargeAsAPhoto)
{
    patient_->studyDatabase = kStudy;
    // The routes that write a measurement take bodies beyond the 1 MiB of the others (up to
    // maxValueBodySize, the Base64 text of a 12 MB photo).
    const std::string photo(2 * RequestReader::maxBodySize, 'A');
    for (const std::string target :
         {"/api/patient/measurements/M_1", "/api/patient/scheduled-events/E_1/measurements/M_1"})
    {
        // Keeps the count of calls at one for each target, which the check below relies on.
        patient_->calls.clear();
        const HttpReply reply = request("PATCH", target, token(v1), kJson,
                                        R"({"value":")" + photo + R"(","mime-type":"image/jpeg"})");
        EXPECT_EQ(reply.status, 200) << target;
        // This has to be an ASSERT: the next check reads calls[0], which must not happen on an
        // empty vector.
        ASSERT_EQ(patient_->calls.size(), 1u) << target;
        // Searching for the whole photo together with the id and type shows that the value arrived
        // uncut and under the measurement's id, also on the route that names an event first.
        EXPECT_NE(patient_->calls[0].find("value=" + photo + ",id=M_1,mime=image/jpeg"),
                  std::string::npos)
            << target;
    }
    // Beyond their limits bodies are refused before they are read: only the heads go out, and
    // no memory is given back for what they only claim.
    const std::size_t releases = MemoryRelease::releases();
    // Each length is one byte over the limit of its route, the smallest size that must be refused.
    // Both measurement routes have the larger limit, the plain event route does not, although its
    // path begins the same way.
    const std::vector<std::pair<std::string, std::streamsize>> refused{
        {"/api/patient/measurements/M_1", RequestReader::maxValueBodySize + 1},
        {"/api/patient/scheduled-events/E_1/measurements/M_1", RequestReader::maxValueBodySize + 1},
        {"/api/patient/scheduled-events/E_1", RequestReader::maxBodySize + 1},
        {"/api/patient/UserInfo/email", RequestReader::maxBodySize + 1},
        {"/api/patient/notify", RequestReader::maxBodySize + 1},
    };
    for (const auto& [target, length] : refused)
    {
        // Called directly because request() has no way to add a Content-Length that does not match
        // the body. As the announced bytes never follow, a server that waited for them could not
        // answer.
        const HttpReply reply = Testing::httpExchange(
            server_->port(), target == "/api/patient/notify" ? "POST" : "PATCH", target,
            {{"Auth-Token", token(v1)},
             {"Content-Type", kJson},
             {"Content-Length", std::to_string(length)}});
        EXPECT_EQ(reply.status, 413) << target;
        EXPECT_EQ(compact(reply.body), plainError(413, "Request body too large")) << target;
    }
    // An unchanged count shows that the size check ends the request before the step that gives
    // memory back after large bodies.
    EXPECT_EQ(MemoryRelease::releases(), releases);
}

// Puts a recognisable password in the query, the token and a broken body, and expects errors in
// the log that say what went wrong without quoting the input.
TEST_F(PatientRoutesTest, FailuresAreLoggedWithoutWhatTheRequestCarried)
{
    // Created before the first request, since it is meant to catch the messages of the handler's
    // logger from here on.
    Testing::LogCapture log("PatientConnector");
    // The %zz is no valid percent escape, so the query fails to decode while it carries the
    // password.
    request("GET", "/api/patient/Activate?patient-id=P-1&patient-password=Pw-7f3e%zz");
    // The last part has no "=", which makes the token invalid as a whole although the password in
    // it is readable.
    request("GET", "/api/patient/EnlistmentInfo",
            "patient-id=P-1;patient-password=Pw-7f3e;study-id=S;version-id");
    request("POST", "/api/patient/notify", token(v1), kJson, R"({"Pw-7f3e" x})");
    // A number far beyond the range of a double. It is answered like broken JSON, so the parser's
    // own message, which might quote the input, does not come through.
    request("POST", "/api/patient/notify", token(v1), kJson, R"({"notify-type":1e999999})");
    // One entry per request, in the order sent. The logged text is the same as the compact error
    // reply, so plainError() serves for both.
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  plainError(400, "malformed query"),
                  plainError(401, "Provided token is invalid"),
                  plainError(500, "exception: 'JSON Exception: the body is no JSON object'"),
                  plainError(500, "exception: 'JSON Exception: the body is no JSON object'"),
              }));
    // The errors above are compared exactly; this check covers the password in whatever else the
    // capture holds.
    EXPECT_EQ(log.count("Pw-7f3e"), 0u);
}

// Shows what the from-date filter does with values it cannot compare: they are dropped, and a
// warning names the event, except for "?".
TEST_F(PatientRoutesTest, EventsWithoutDateAndTimeLeaveTheFilteredListWithAWarningEach)
{
    // E_6 has a date but no time, which is not enough for the filter. E_1 holds "?", the value
    // written as null, and leaves the list without a warning.
    patient_->scheduledEvents = {scheduled("E_1", "?"), scheduled("E_4", "!"),
                                 scheduled("E_5", "-"), scheduled("E_6", "2016-03-15"),
                                 scheduled("E_7", "2016-03-16T08:00:00")};
    Testing::LogCapture log("PatientConnector");
    // The from-date lies before each date in the list, so no event can be missing merely for being
    // too early.
    const HttpReply reply =
        request("GET", "/api/patient/scheduled-events?from-date=2016-01-01T00:00:00", token(v1));
    EXPECT_EQ(compact(reply.body),
              compact("[" + scheduledJson("E_7", "2016-03-16T08:00:00") + "]"));
    // The warnings follow the order of the events. E_1 is absent here although it is also missing
    // from the reply, and E_7 passes the filter without a message.
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING),
              (std::vector<std::string>{
                  "scheduled event 'E_4' left out of the from-date filter: no date and time",
                  "scheduled event 'E_5' left out of the from-date filter: no date and time",
                  "scheduled event 'E_6' left out of the from-date filter: no date and time",
              }));
}
