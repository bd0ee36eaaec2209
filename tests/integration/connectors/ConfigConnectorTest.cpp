// "/api/config" behind the service's request handler factory, against the capture-server fake
// of the demo fixture and the MongoDB stand-in.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connectors/RequestReader.h"
#include "connectors/SessionToken.h"
#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "tests/integration/connectors/StaffServer.h"

namespace
{
using Testing::Reply;

const std::string kJson = "application/json";
// The user and password are the ones the capture-server fake accepts. The "+" in the password
// gives it a second, percent-encoded form ("design%2Bpw"), which the audit test looks for as well.
const std::string kLoginBody = R"({"data":{"username":"designer","password":"design+pw"}})";
// The start of each "sender" value expected below; the handler's own name follows it, such as
// "login", "logout" or "getStudies".
const std::string kContext = "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::";

// The compact form of a plain refusal. The message goes in unescaped, so it must not hold a double
// quote or a backslash; single quotes are fine.
std::string error(const std::string& message)
{
    return R"({"error":{"message":")" + message + R"("}})";
}

// Builds a body whose object and arrays together nest `depth` levels: the outer object counts as
// one and depth - 1 arrays follow, so nestedBody(3) is {"data":[[1]]} and nestedBody(1) is
// {"data":1}.
std::string nestedBody(int depth)
{
    std::string text = R"({"data":)";
    for (int i = 1; i < depth; ++i)
        text += "[";
    text += "1";
    for (int i = 1; i < depth; ++i)
        text += "]";
    return text + "}";
}

class ConfigInterfaceTest : public Testing::StaffServerTest
{
protected:
    // A stored study configuration that the capture server offers as record "pro.demo1".
    static std::string storeStudy(const std::string& database, const std::string& name)
    {
        DataModel::Cfg::Database configuration(database);
        auto study = DataModel::Cfg::StudyInfo::create(&configuration);
        study->setName(name);
        study->setDescription("stored");
        auto lease = client();
        // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
        // do not compile in a function that returns a string.
        EXPECT_TRUE(configuration.store(lease));
        return study->id();
    }
};
}  // namespace

TEST_F(ConfigInterfaceTest, RequestsAreCheckedInTheirOrder)
{
    // Signed with the service's key but built here, without a login. It passes the signature
    // check, and the capture server's request log stays empty for the check at the end of the
    // test.
    const std::string token = SessionToken(tokenKey).buildAuthToken("S9", "designer");
    struct Case
    {
        std::string method;
        std::string target;
        std::string contentType;
        std::string body;
        int status;
        std::string reply;
    };
    // Several rows break more than one rule, and the expected reply shows which check comes first.
    // "/api/config/nothing?x=1" is no known command, yet gives 501 for its parameters. Login
    // content without a Content-Type is not read as JSON, so "data" is reported missing although
    // it was sent. nestedBody(64) passes the depth limit and fails only because "data" is an
    // array, while nestedBody(65) is refused for its depth. The reply to "%zzsecret" must not
    // repeat the query text.
    const std::vector<Case> cases{
        {"GET", "/api/config", "", "", 400, error("Failed to resolve URI")},
        {"GET", "/api/config/session/x", "", "", 400, error("Failed to resolve URI")},
        {"GET", "/api/config/session", "", "", 400, error("Failed to resolve URI")},
        {"GET", "/api/config/studies?a=%zzsecret", "", "", 400, error("Failed to resolve URI")},
        {"get", "/api/config/session", "", "", 400, error("get is not supported")},
        {"PUT", "/api/config/session", "", "", 400, error("PUT is not supported")},
        {"POST", "/api/config/nothing?x=1", "", "", 501,
         error("Parameter handling is not supported")},
        {"POST", "/api/config", "", "", 400, error("Failed to resolve URI")},
        {"POST", "/api/config/session", "text/plain", kLoginBody, 415,
         error("Unsupported Content-Type")},
        {"GET", "/api/config/studies", "text/plain", "", 415, error("Unsupported Content-Type")},
        {"POST", "/api/config/session", kJson + "; charset=utf-8", "[1,2]", 500,
         error("exception: 'JSON Exception: the body is no JSON object'")},
        {"POST", "/api/config/session", kJson, "{", 500,
         error("exception: 'JSON Exception: the body is no JSON object'")},
        {"POST", "/api/config/session", "", kLoginBody, 500, error("exception: 'Not found: data'")},
        {"POST", "/api/config/session", kJson, R"({"data":{"username":"u"}})", 500,
         error("exception: 'Not found: password'")},
        {"POST", "/api/config/session", kJson, nestedBody(64), 500,
         error("exception: 'Invalid argument: 'data' is no JSON object'")},
        {"POST", "/api/config/session", kJson, nestedBody(65), 400,
         error("Request body nested too deeply")},
        {"POST", "/api/config/session", kJson,
         R"({"data":{"username":"a;username=admin","password":"p"}})", 400,
         error("A user name must not hold ';' or '='")},
        {"POST", "/api/config/session", kJson, R"({"data":{"username":"a=b","password":"p"}})", 400,
         error("A user name must not hold ';' or '='")},
        {"DELETE", "/api/config/session", "", "", 401, error("Authorization needed")},
        // The version commands: query parameters first, then the token.
        {"POST", "/api/config/studies", kJson, "{}", 500, error("exception: 'Not found: data'")},
        {"GET", "/api/config/copy?study-id=A&to=C", "", "", 400, error("version-id missing")},
        {"GET", "/api/config/SYNC?study-id=A&version-id=B", "", "", 400, error("to missing")},
        {"DELETE", "/api/config/remove?study-id=A", "", "", 400, error("version-id missing")},
        {"DELETE", "/api/config/remove?study-id=A&version-id=all", "", "", 401,
         error("Authorization needed")},
    };
    for (const Case& c : cases)
    {
        // DELETE rows go out without a token, so they can reach "Authorization needed";
        // "remove?study-id=A" still gets 400, which proves that parameters are checked before the
        // token. The other rows carry a valid token, so a missing one cannot be the cause of their
        // refusal.
        const std::string sent = c.method == "DELETE" ? "" : token;
        const Reply reply = request(c.method, c.target, sent, c.contentType, c.body);
        EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(reply.reason, Testing::standardReason(c.status)) << c.method << " " << c.target;
        EXPECT_EQ(reply.contentType, "text/json") << c.method << " " << c.target;
        EXPECT_TRUE(reply.chunked);
        // The bodies are compared in compact form, while the status, reason, content type and
        // chunking checks above hold for refusals of every kind in the table.
        EXPECT_EQ(wireOrder(reply.body), c.reply) << c.method << " " << c.target << " " << c.body;
    }
    // None of them reached the capture server.
    EXPECT_EQ(captureRequests(), std::vector<std::string>{});
}

TEST_F(ConfigInterfaceTest, BodiesAboveOneMebibyteAreRefusedWithoutReadingThem)
{
    // Only the head goes out: the refusal must come before any of the body is read. A body sent
    // along would be left unread, and the server's close would then reset the connection, at
    // times before the client has read the reply or while it still writes ("I/O error").
    const Reply reply =
        request("POST", "/api/config/session", "", kJson, "", RequestReader::maxBodySize + 1);
    EXPECT_EQ(reply.status, 413);
    // The connection cannot be used again: body bytes left unread would be taken for the start of
    // the next request.
    EXPECT_FALSE(reply.keepAlive);
    EXPECT_EQ(wireOrder(reply.body), error("Request body too large"));
}

TEST_F(ConfigInterfaceTest, LoginStudyListAndLogoutAnswerWithTheirDocuments)
{
    // Stored before the login, and the id is kept because it is part of each link in the study
    // list.
    const std::string study = storeStudy("PRO_DEMO1", "DEMO-1");
    storeStudy("PRO_LEGACY", "LEGACY");  // stored, but the capture server does not offer it

    // Commands in any letter case, with a trailing "/".
    const Reply login =
        request("POST", "/api/config/Session/", "", kJson + "; charset=utf-8", kLoginBody);
    // The same key, session id and user name give the same token text, so the expected token can
    // be built here. "S1" is the id the fake gives to the first login.
    const std::string token = SessionToken(tokenKey).buildAuthToken("S1", "designer");
    EXPECT_EQ(login.status, 200);
    EXPECT_EQ(login.contentType, "text/json");
    EXPECT_EQ(wireOrder(login.body),
              R"({"success":{"debug":"empty","message":"'designer' logged in succesfully",)"
              R"("sender":")" +
                  kContext + R"(login","session-id":")" + token +
                  R"(","status":"success","timeout":30,"username":"designer"}})");
    // Looks at the body as sent, with line breaks and two-space indentation, which the compact
    // comparison above does not show. The 31 is the length of the expected text, 2 + 15 + 14
    // characters over its three lines, and must change with it.
    EXPECT_EQ(login.body.substr(0, 31), "{\n  \"success\": {\n    \"debug\": \"");

    const Reply list = request("GET", "/api/config/STUDIES", token);
    EXPECT_EQ(list.status, 200);
    EXPECT_EQ(list.contentType, "application/vnd.api+json");
    // The base of the study's links: a "related" link adds "/_versions", for example, and the
    // matching "self" link adds "/relationships/_versions".
    const std::string self = "/api/config/studies/PRO_DEMO1/study/" + study;
    // The document's own link at the end is in lower case although the request asked for
    // "STUDIES", so it is not an echo of the request's path.
    EXPECT_EQ(wireOrder(list.body),
              R"({"data":[{"attributes":{"can-change":"yes","description":"stored",)"
              R"("edc-information":null,"name":"DEMO-1","study":"PRO_DEMO1"},"id":")" +
                  study + R"(","links":{"self":")" + self +
                  R"("},"relationships":{"active-version":{"links":{"related":")" + self +
                  R"(/_active-version","self":")" + self +
                  R"(/relationships/_active-version"}},"audit-entries":{"links":{"related":")" +
                  self + R"(/_audit-entries","self":")" + self +
                  R"(/relationships/_audit-entries"}},"versions":{"links":{"related":")" + self +
                  R"(/_versions","self":")" + self +
                  R"(/relationships/_versions"}}},"type":"study"}],)"
                  R"("jsonapi":{"version":"1.0"},"links":{"self":"/api/config/studies"}})");

    const Reply logout = request("DELETE", "/api/config/session", token);
    EXPECT_EQ(logout.status, 200);
    // A logout that worked answers 200 under "success", yet its inner "status" is "warning";
    // clients have to go by the HTTP status or the outer key.
    EXPECT_EQ(wireOrder(logout.body), R"({"success":{"debug":"empty","message":"empty",)"
                                      R"("sender":")" +
                                          kContext + R"(logout","status":"warning"}})");

    // The session has ended at the capture server.
    const Reply expired = request("GET", "/api/config/studies", token);
    // The token's signature is still good, so this 401 comes from the capture server's answer. The
    // study list reports it as a JSON:API "errors" array, whereas the logout below uses the single
    // "error" object.
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(wireOrder(expired.body),
              R"({"errors":[{"detail":"validate : session invalid or expired","meta":{)"
              R"("debug":"empty","message":"validate : session invalid or expired","sender":")" +
                  kContext + R"(getStudies","status":"error"},"title":")" + kContext +
                  R"(getStudies","type":"401"}],"jsonapi":{"version":"1.0"}})");
    const Reply again = request("DELETE", "/api/config/session", token);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(wireOrder(again.body),
              R"({"error":{"debug":"empty","message":"logout : session invalid or expired",)"
              R"("sender":")" +
                  kContext + R"(logout","status":"error"}})");

    // The second "protocol w" and the second "logout" show that the service asks the capture
    // server again each time instead of remembering that the session has ended.
    EXPECT_EQ(captureRequests(),
              (std::vector<std::string>{"login", "protocol w", "logout", "protocol w", "logout"}));
}

TEST_F(ConfigInterfaceTest, StudyListAnswersAsJsonApiDocument)
{
    storeStudy("PRO_LEGACY", "LEGACY");
    const std::string empty = R"({"data":[],"jsonapi":{"version":"1.0"},)"
                              R"("links":{"self":"/api/config/studies"}})";
    const std::string needed = R"({"errors":[{"title":"Authorization needed","type":"401"}],)"
                               R"("jsonapi":{"version":"1.0"}})";
    const std::string token = login();
    // The last row keeps the token's length and replaces its final two characters with "0;". That
    // alters only a token that does not already end so, which matters if the key or the token
    // format changes.
    const std::vector<std::pair<std::string, std::pair<int, std::string>>> cases{
        {token, {200, empty}},
        {"", {401, needed}},
        // Signed with another key, or altered after signing: no session.
        {SessionToken("another key").buildAuthToken("S1", "designer"), {401, needed}},
        {token.substr(0, token.size() - 2) + "0;", {401, needed}},
    };
    for (const auto& [sent, expected] : cases)
    {
        const Reply reply = request("GET", "/api/config/studies", sent);
        EXPECT_EQ(reply.status, expected.first) << sent;
        // Here a 401 is a JSON:API document too, unlike the "text/json" refusals for a wrong
        // content type, which come before the command runs.
        EXPECT_EQ(reply.contentType, "application/vnd.api+json");
        EXPECT_EQ(wireOrder(reply.body), expected.second) << sent;
    }
    // One "protocol w" for four list requests: the three bad tokens were refused without asking
    // the capture server.
    EXPECT_EQ(captureRequests(), (std::vector<std::string>{"login", "protocol w"}));
}

TEST_F(ConfigInterfaceTest, TokensCarrySessionIdsThatHoldEqualsSigns)
{
    // The fake puts a session id together as prefix, running number and suffix, so the first one
    // is "c2Vzc2lvbg1==". Its "=" signs must survive both the building and the reading of the
    // token.
    fake().reset(R"({"session": {"timeout": "45", "prefix": "c2Vzc2lvbg", "suffix": "=="},
        "protocols": [], "users": [{"name": "designer", "password": "design+pw", "studies": {}}]})");
    const std::string token = login();
    EXPECT_EQ(token, SessionToken(tokenKey).buildAuthToken("c2Vzc2lvbg1==", "designer"));
    EXPECT_EQ(request("GET", "/api/config/studies", token).status, 200);
    EXPECT_EQ(request("DELETE", "/api/config/session", token).status, 200);
    // A signed token whose session id is empty reaches the capture server, which refuses it.
    const Reply refused = request("DELETE", "/api/config/session",
                                  SessionToken(tokenKey).buildAuthToken("", "designer"));
    EXPECT_EQ(refused.status, 401);
    const Poco::JSON::Array::Ptr log = fake().requests();
    // ASSERT, because the lines below read entries 2 and 3, which must exist. The four entries are
    // the login, the study list and the two logouts.
    ASSERT_EQ(log->size(), 4u);
    EXPECT_EQ(Testing::VelmoranFake::parameters(log->getObject(2))[2], "session=c2Vzc2lvbg1==");
    EXPECT_EQ(Testing::VelmoranFake::parameters(log->getObject(3))[2], "session=");
}

TEST_F(ConfigInterfaceTest, LoginTakesUserNamesAsText)
{
    // The reply is not looked at; what counts is that the number and the boolean reach the capture
    // server as the texts "1234" and "true".
    request("POST", "/api/config/session", "", kJson,
            R"({"data":{"username":1234,"password":true}})");
    const Poco::JSON::Array::Ptr log = fake().requests();
    ASSERT_EQ(log->size(), 1u);
    const std::vector<std::string> parameters =
        Testing::VelmoranFake::parameters(log->getObject(0));
    // Searched by content, so the order of the login parameters may change without breaking this
    // test.
    EXPECT_NE(std::find(parameters.begin(), parameters.end(), "userid=1234"), parameters.end());
    EXPECT_NE(std::find(parameters.begin(), parameters.end(), "password=true"), parameters.end());
}

TEST_F(ConfigInterfaceTest, RequestsOtherThanGetLeaveOneAuditRecordWithoutCredentials)
{
    // This login is itself a POST and leaves the first of the six expected records. Its user
    // column is empty because the request carried no token; the name in the body does not fill it.
    const std::string token = login();
    request("GET", "/api/config/studies", token);
    request("GET", "/api/config/studies", token, "text/plain");
    request("PUT", "/api/config/session", token);
    // Credentials in the query string, under mixed-case names and percent-encoded. The record must
    // hold the path alone, without the query.
    request("POST", "/api/config/session?Password=design%2Bpw&x=1&PWD=s", "", kJson, kLoginBody);
    request("POST", "/api/config/session", token, "text/plain", kLoginBody);
    request("POST", "/api/config/session", "", kJson,
            R"({"data":{"username":"nobody","password":"pw1","more":[{"Secret":"pw2"}]}})");
    request("DELETE", "/api/config/session", token);

    const std::string refused = R"({"error":{"debug":"empty","message":"login : invalid user )"
                                R"(name or password","sender":")" +
                                kContext + R"(login","status":"error"}})";
    // Six records for eight requests: the two GETs leave none, not even the one refused for its
    // content type. The comparison is exact, so the order, the spelling of the result words and
    // the doubled quote in the WARNING record all count.
    EXPECT_EQ(
        auditRecords(),
        (std::vector<std::string>{
            R"( | SUCCES: 'POST /api/config/session' | { "data": { "username": "designer" } })",
            R"(designer | ERROR: 'PUT /api/config/session' | )" + error("PUT is not supported"),
            R"( | ERROR: 'POST /api/config/session' | )" +
                error("Parameter handling is not supported"),
            R"(designer | WARNING: ''POST /api/config/session' | Unable to resolve request.)",
            R"( | ERROR: 'POST /api/config/session' | )" + refused,
            R"(designer | SUCCES: 'DELETE /api/config/session' | {  })",
        }));
    // States the rule apart from the exact texts above, so it still holds if those are edited. The
    // query's "PWD=s" is left to the exact comparison, since a lone "s" occurs in ordinary record
    // text.
    for (const std::string& record : auditRecords())
    {
        for (const std::string secret : {"design+pw", "design%2Bpw", "pw1", "pw2"})
            EXPECT_EQ(record.find(secret), std::string::npos) << record;
    }
}
