/*
 * Checks the configuration connector's login, logout, validate and getStudies against a
 * capture-server fake. A login yields the session that the other calls pass on, so most tests log
 * in first, and that login is request 0 in the fake's log. Failures are told apart by status code:
 * -1 for a value that cannot be sent, -2 for an invalid session and -3 for a missing right. One
 * fake serves the whole suite and is reset before every test, while each test gets a connector of
 * its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "edcconnector/VelmoranConfigConnector.h"
#include "tests/support/VelmoranFake.h"

using EdcConnector::Status;
using EdcConnector::VelmoranConfigConnector;

namespace
{

// Goes with code -3, whether the study is not offered, the design right is missing or the protocol
// id is empty.
const std::string kNotAuthorized = "You are not authorized to perform the requested action.";
// Start of every expected status context; the tests append the name of the method they called.
const std::string kContext = "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::";

// One user with each kind of design right, a study not offered to them, and record ids that
// need normalizing (two of them to the same database name).
const std::string kRights = R"({
  "protocols": [
    {"record-id": "pro.a1", "fields": {"protocol-id": "A", "tavo-enabled": "yes", "prot-phase": "EXE"}},
    {"record-id": "pro.b", "fields": {"protocol-id": "B", "tavo-enabled": "yes", "prot-phase": "DEF"}},
    {"record-id": "PRO.B", "fields": {"protocol-id": "B2", "tavo-enabled": "yes", "prot-phase": "FIN"}},
    {"record-id": "pro.c", "fields": {"protocol-id": "C", "tavo-enabled": "no", "prot-phase": "EXE"}},
    {"record-id": "pro.d", "fields": {"protocol-id": "D", "tavo-enabled": "yes", "prot-phase": "ARC"}},
    {"record-id": "pro.e", "fields": {"protocol-id": "E", "tavo-enabled": "yes", "prot-phase": "EXE"}}
  ],
  "users": [
    {"name": "u", "password": "p", "studies": {"A": "yes", "B": "Yes", "B2": "no", "C": "no", "D": "yes"}},
    {"name": "empty", "password": "p", "studies": {}}
  ]
})";

// The connector is built from the fake's settings when the test object is constructed, so the fake
// has to exist by then; GoogleTest runs SetUpTestSuite before it creates the first test object.
class ConfigConnectorTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { fake_ = std::make_unique<Testing::VelmoranFake>(); }
    static void TearDownTestSuite() { fake_.reset(); }
    void SetUp() override { fake_->reset(); }

    std::string login(const std::string& user, const std::string& password)
    {
        std::string session;
        int timeout = 0;
        Status status;
        // EXPECT rather than ASSERT, because ASSERT macros need a function that returns void.
        // After a failed login the test therefore carries on, with an empty session.
        EXPECT_TRUE(connector_.login(user, password, session, timeout, status))
            << status.getMessage();
        return session;
    }

    static std::unique_ptr<Testing::VelmoranFake> fake_;
    VelmoranConfigConnector connector_{fake_->settings()};
};

std::unique_ptr<Testing::VelmoranFake> ConfigConnectorTest::fake_;

}  // namespace

TEST_F(ConfigConnectorTest, LoginYieldsTheSessionAndItsTimeout)
{
    std::string session;
    int timeout = 0;
    Status status;
    EXPECT_TRUE(connector_.login("designer", "design+pw", session, timeout, status));
    // Holds for the first login after a reset, which SetUp has just done.
    EXPECT_EQ(session, "S1");
    EXPECT_EQ(timeout, 30);
    EXPECT_TRUE(status.isSuccess());
    EXPECT_EQ(status.getMessage(), "'designer' logged in succesfully");
    EXPECT_EQ(status.getContext(), kContext + "login");

    auto entry = fake_->requests()->getObject(0);
    const auto parameters = Testing::VelmoranFake::parameters(entry);
    // The comparison starts at the second parameter. User name and password travel in the query,
    // so the body below is an empty request.
    EXPECT_EQ(std::vector<std::string>(parameters.begin() + 1, parameters.end()),
              (std::vector<std::string>{"name=login", "userid=designer", "password=design+pw",
                                        "language=en", "dateformat=dmy"}));
    EXPECT_EQ(entry->getValue<std::string>("body"),
              "<?xml version='1.0' encoding='UTF-8'?><xmlreq></xmlreq>");
}

TEST_F(ConfigConnectorTest, LoginFailures)
{
    const struct
    {
        std::string password;
        // JSON that alters the fake's reply, or empty for an unaltered one. A null field is
        // missing from the reply, hence the xPath messages.
        std::string fault;
        std::string message;
    } cases[] = {
        {"wrong", "", "login : invalid user name or password"},
        {"design+pw", R"({"fields": {"timeout": null}})",
         "could not resolve xPath : field[@name='timeout']"},
        {"design+pw", R"({"fields": {"session-id": null}})",
         "could not resolve xPath : field[@name='session-id']"},
        {"design+pw", R"({"fields": {"timeout": "abc"}})",
         "velmoran reply to 'login' could not be read: Syntax error: Not a valid integer: abc"},
        {"design+pw", R"({"message": {"type": "error", "id": "SESSION", "text": "locked"}})",
         "login : locked"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.message);
        fake_->reset();
        if (!c.fault.empty())
            fake_->addFault(c.fault);
        // Values no login would produce, to show that a failure leaves both outputs alone. With
        // only the timeout missing, the reply still has a usable session id, yet session stays
        // "before": neither output is set until both fields have been read.
        std::string session = "before";
        int timeout = -7;
        Status status;
        EXPECT_FALSE(connector_.login("designer", c.password, session, timeout, status));
        EXPECT_TRUE(status.isError());
        EXPECT_EQ(status.getMessage(), c.message);
        EXPECT_EQ(session, "before");
        EXPECT_EQ(timeout, -7);
        EXPECT_EQ(fake_->requests()->size(), 1u);  // none of them is asked again
    }
}

TEST_F(ConfigConnectorTest, LogoutEndsTheSessionAndLeavesTheStatusCode)
{
    const std::string session = login("designer", "design+pw");
    Status status;
    EXPECT_TRUE(connector_.logout(session, status));
    // Logout reports success through its return value and sets the context, while code 1 and the
    // message "empty" stay in the status.
    EXPECT_TRUE(status.hasCode(1));
    EXPECT_EQ(status.getMessage(), "empty");
    EXPECT_EQ(status.getContext(), kContext + "logout");

    Status again;
    // The same session a second time is refused, which shows that the first call really ended it
    // on the server.
    EXPECT_FALSE(connector_.logout(session, again));
    EXPECT_TRUE(again.hasCode(-2));
    EXPECT_EQ(again.getMessage(), "logout : session invalid or expired");
}

TEST_F(ConfigConnectorTest, ValidateChecksTheStudyAndTheDesignRight)
{
    fake_->reset(kRights);
    const std::string session = login("u", "p");
    const struct
    {
        std::string protocol;
        // Level 0 asks only whether the study is offered to the user; levels 1 and 2 also need the
        // design right. B2 is offered with the right "no", so it passes at 0 and fails at 1 and 2.
        // E is not among the user's studies and fails at 0 too. D passes at level 2 although it is
        // archived, since validate does not filter by phase.
        int level;
        bool allowed;
        std::string recordId;  // after the call; "-" when untouched
    } cases[] = {
        {"A", 0, true, "-"},  {"B", 0, true, "-"},      {"B2", 0, true, "-"}, {"E", 0, false, "-"},
        {"", 0, false, "-"},  {"A", 1, true, "pro.a1"}, {"B", 1, false, "-"}, {"B2", 1, false, "-"},
        {"E", 1, false, "-"}, {"A", 2, true, "pro.a1"}, {"B", 2, false, "-"}, {"B2", 2, false, "-"},
        {"", 2, false, "-"},  {"D", 2, true, "pro.d"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.protocol + " at level " + std::to_string(c.level));
        std::string recordId = "-";
        int level = c.level;
        Status status;
        EXPECT_EQ(connector_.validate(session, c.protocol, recordId, level, status), c.allowed);
        // The record id is filled in only when level 1 or 2 succeeds; a level 0 success leaves "-"
        // just as a refusal does.
        EXPECT_EQ(recordId, c.recordId);
        EXPECT_EQ(status.getContext(), kContext + "validate");
        if (!c.allowed)
        {
            EXPECT_TRUE(status.hasCode(-3));
            EXPECT_EQ(status.getMessage(), kNotAuthorized);
        }
    }
}

TEST_F(ConfigConnectorTest, ValidateAsksForTheOneStudyAndNothingForAnEmptyId)
{
    const std::string session = login("designer", "design+pw");
    std::string recordId;
    int level = 1;
    Status status;
    EXPECT_TRUE(connector_.validate(session, "DEMO-1", recordId, level, status));
    EXPECT_EQ(recordId, "pro.demo1");
    auto requests = fake_->requests();
    ASSERT_EQ(requests->size(), 2u);
    // Entry 0 is the login. The session goes in the query, while the study is named by a filter in
    // the body, so the server is asked for that one study only.
    auto entry = requests->getObject(1);
    const auto parameters = Testing::VelmoranFake::parameters(entry);
    EXPECT_EQ(std::vector<std::string>(parameters.begin() + 1, parameters.end()),
              (std::vector<std::string>{"name=protocol", "session=" + session, "mode=r"}));
    EXPECT_EQ(entry->getValue<std::string>("body"),
              "<?xml version='1.0' encoding='UTF-8'?><xmlreq>"
              "<fields>protocol-id,CanChangeStudyDesign</fields>"
              "<filter op='EQ' field='protocol-id'>DEMO-1</filter></xmlreq>");

    // An empty id is refused locally: the count below stays at two, the login and the first
    // validate.
    EXPECT_FALSE(connector_.validate(session, "", recordId, level, status));
    EXPECT_EQ(fake_->requests()->size(), 2u);
}

TEST_F(ConfigConnectorTest, ValidateWithAnExpiredSessionGivesCodeMinusTwo)
{
    std::string recordId;
    int level = 0;
    Status status;
    // No login handed out S42. Even level 0, which needs no design right, depends on a valid
    // session.
    EXPECT_FALSE(connector_.validate("S42", "DEMO-1", recordId, level, status));
    EXPECT_TRUE(status.hasCode(-2));
    EXPECT_EQ(status.getMessage(), "validate : session invalid or expired");
}

TEST_F(ConfigConnectorTest, AProtocolIdThatXmlCannotCarryIsRefusedBeforeAnythingIsSent)
{
    const std::string session = login("designer", "design+pw");
    Testing::LogCapture log("VelmoranConnector");
    // XML 1.0 does not allow the control character 0x01, and the byte 0xFF never occurs in UTF-8,
    // so neither id can be put into the request body.
    for (const std::string protocolId : {"DEMO\x01", "DEMO\xFF"})
    {
        std::string recordId;
        int level = 0;
        Status status;
        EXPECT_FALSE(connector_.validate(session, protocolId, recordId, level, status));
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), "Value has unsupported value");
    }
    EXPECT_EQ(fake_->requests()->size(), 1u);  // the login only
    // One entry for each of the two ids, naming the request that was held back.
    EXPECT_EQ(log.count("Value has unsupported value: 'protocol' is not sent"), 2u);
}

TEST_F(ConfigConnectorTest, GetStudiesMapsNormalizedDatabaseNamesToTheRight)
{
    fake_->reset(kRights);
    const std::string session = login("u", "p");
    // The entry already there must survive, as getStudies adds to the caller's map without
    // clearing it.
    std::map<std::string, std::string> studies{{"KEPT", "x"}};
    Status status;
    // Record ids become database names in upper case with an underscore for the dot, so pro.a1
    // turns into PRO_A1. Both pro.b and PRO.B become PRO_B, and the "no" of the later one replaces
    // the "Yes" of the earlier.
    EXPECT_TRUE(connector_.getStudies(session, studies, status));
    EXPECT_EQ(status.getContext(), kContext + "getStudies");
    // C is not enabled for the app, D is archived; "PRO.B" comes after "pro.b" and wins.
    EXPECT_EQ(studies, (std::map<std::string, std::string>{
                           {"KEPT", "x"}, {"PRO_A1", "yes"}, {"PRO_B", "no"}}));

    auto entry = fake_->requests()->getObject(1);
    // The selection is left to the server: one filter keeps studies enabled for the app, the other
    // lists the accepted phases. ARC is not in that list, which is why D is missing from the
    // result.
    EXPECT_EQ(entry->getValue<std::string>("body"),
              "<?xml version='1.0' encoding='UTF-8'?><xmlreq>"
              "<fields>protocol-id,CanChangeStudyDesign</fields>"
              "<filter op='EQ' field='tavo-enabled'>yes</filter>"
              "<filter op='LOOKUP' field='prot-phase'>DEF,EXE,DAT,ANA,FIN</filter></xmlreq>");
}

TEST_F(ConfigConnectorTest, GetStudiesWithNothingOfferedOrAnExpiredSession)
{
    fake_->reset(kRights);
    std::map<std::string, std::string> studies;
    Status status;
    // Having no studies is a success with an empty map, not an error; only the unusable session
    // below makes the call fail.
    EXPECT_TRUE(connector_.getStudies(login("empty", "p"), studies, status));
    EXPECT_TRUE(studies.empty());

    EXPECT_FALSE(connector_.getStudies("S42", studies, status));
    EXPECT_TRUE(status.hasCode(-2));
    // The message starts with "validate" although getStudies was called, so a caller cannot tell
    // from it which of the two failed.
    EXPECT_EQ(status.getMessage(), "validate : session invalid or expired");
}
