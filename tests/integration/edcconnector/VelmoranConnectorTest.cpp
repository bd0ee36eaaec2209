/*
 * Sends requests through a VelmoranConnector to a fake server on the local host and checks both
 * ends of the exchange: what the server logged, and which callback ran, what the call returned and
 * what the Status holds. A test arms the fake with JSON faults, calls communicate or
 * communicateForm, then reads the request log. The number of logged requests is the main evidence,
 * since it tells a single attempt from a repeated one. The suite shares one fake, so its log has
 * to be emptied wherever a count starts anew.
 */
#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/StringPartSource.h>
#include <gtest/gtest.h>

#include <memory>

#include "edcconnector/VelmoranConnector.h"
#include "tests/support/VelmoranFake.h"

using EdcConnector::Status;
using EdcConnector::VelmoranConnector;
using EdcConnector::VelmoranRequest;
using EdcConnector::VelmoranResponse;

namespace
{

// A connector whose sessions give up after half a second, so that a held-back reply ends an
// attempt quickly.
class ImpatientConnector : public VelmoranConnector
{
public:
    explicit ImpatientConnector(const Settings& settings) : VelmoranConnector(settings)
    {
        // Timespan takes seconds and microseconds. The span has to stay shorter than the delay the
        // tests put into a fault, or the held-back reply would arrive in time.
        setSessionTimeout(Poco::Timespan(0, 500000));
    }
};

// SetUp resets the shared fake before each test body, but not between the rounds of a loop, so a
// test that counts requests per case has to call reset itself.
class TransportTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { fake_ = std::make_unique<Testing::VelmoranFake>(); }
    static void TearDownTestSuite() { fake_.reset(); }
    void SetUp() override { fake_->reset(); }

    // The fake accepts the default credentials, so the success callback runs; another password
    // leads to the failure callback. The plus sign in the default password has to survive URL
    // encoding, or the login would be refused.
    VelmoranRequest loginRequest(const std::string& user = "designer",
                                 const std::string& password = "design+pw") const
    {
        VelmoranRequest request(fake_->settings().dtpPath);
        request.addParameter("name", "login");
        request.addParameter("userid", user);
        request.addParameter("password", password);
        request.addParameter("language", "en");
        request.addParameter("dateformat", "dmy");
        return request;
    }

    // Counts the callbacks it hands out and returns what it is told.
    struct Calls
    {
        // The lambdas below capture this object by address, so it has to stay alive and in place
        // until communicate has returned.
        int success = 0;
        int failure = 0;
        bool result = true;
        VelmoranConnector::Callback onSuccess()
        {
            return [this](VelmoranResponse&)
            {
                ++success;
                return result;
            };
        }
        VelmoranConnector::Callback onFailure()
        {
            return [this](VelmoranResponse&)
            {
                ++failure;
                return result;
            };
        }
    };

    static std::unique_ptr<Testing::VelmoranFake> fake_;
};

std::unique_ptr<Testing::VelmoranFake> TransportTest::fake_;

}  // namespace

TEST_F(TransportTest, RequestGoesOutAsOnePostWithExactTargetAndBody)
{
    Testing::LogCapture log({"VelmoranRequest", "VelmoranConnector"});
    VelmoranConnector connector(fake_->settings());
    // The password holds a plus sign, a space and an ampersand. In a query string an unescaped
    // plus is read as a space and an unescaped ampersand starts a new parameter, so a missing
    // escape changes what the fake logs.
    VelmoranRequest request = loginRequest("designer", "a+b c&d");
    request.addField("session-id");
    Status status;
    Calls calls;
    // True although the login is refused: the reply arrived, and communicate passes on what the
    // failure callback returned.
    EXPECT_TRUE(connector.communicate(request, status, calls.onSuccess(), calls.onFailure()));
    EXPECT_EQ(calls.failure, 1);  // wrong password

    auto requests = fake_->requests();
    ASSERT_EQ(requests->size(), 1u);
    auto entry = requests->getObject(0);
    EXPECT_EQ(entry->getValue<std::string>("method"), "POST");
    EXPECT_EQ(entry->getValue<std::string>("version"), "HTTP/1.1");
    EXPECT_EQ(entry->getValue<std::string>("path") + "?" + entry->getValue<std::string>("query"),
              request.target());
    EXPECT_EQ(entry->getValue<std::string>("body"), request.toXml());
    const auto parameters = Testing::VelmoranFake::parameters(entry);
    // Six, because the request puts its own uid in front of the five parameters of loginRequest.
    // The order uid, name, userid, password gives the password index 3.
    ASSERT_EQ(parameters.size(), 6u);
    EXPECT_EQ(parameters[0], "uid=" + request.parameter("uid"));
    EXPECT_EQ(parameters[3], "password=a+b c&d");  // "+" arrives as "+"
    std::map<std::string, std::string> headers;
    auto headerList = entry->getArray("headers");
    for (unsigned i = 0; i < headerList->size(); ++i)
        headers[Poco::toLower(headerList->getArray(i)->getElement<std::string>(0))] =
            headerList->getArray(i)->getElement<std::string>(1);
    EXPECT_EQ(headers["content-type"], "text/xml");
    EXPECT_EQ(headers["content-length"], std::to_string(request.toXml().size()));
    EXPECT_EQ(Poco::toLower(headers["connection"]), "close");

    // The logged target is the masked one. The next check looks for the start of the password with
    // its plus sign written as %2B, which is how it would stand in an unmasked target.
    EXPECT_TRUE(log.contains(request.maskedTarget() + " " + request.toXml()));
    EXPECT_FALSE(log.contains("a%2Bb"));
    EXPECT_TRUE(log.contains("velmoran communication failed ["));
}

TEST_F(TransportTest, StatusOtherThanOkMakesOneAttemptAndCallsNoCallback)
{
    const struct
    {
        int http;
        std::string message;
    } cases[] = {{404, "communication: Not Found"}, {500, "communication: Internal Server Error"}};
    for (const auto& c : cases)
    {
        fake_->reset();
        // Armed for four requests although one is expected: a repeated attempt would meet the same
        // status again and show up in the request count.
        fake_->addFault(Poco::format(R"({"http": %d, "times": 4})", c.http));
        VelmoranConnector connector(fake_->settings());
        Status status;
        Calls calls;
        EXPECT_FALSE(
            connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure()));
        EXPECT_EQ(calls.success + calls.failure, 0);
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), c.message);
        EXPECT_EQ(fake_->requests()->size(), 1u);
    }
}

TEST_F(TransportTest, ReadRequestWithBodyThatIsNotXmlIsSentFourTimes)
{
    Testing::LogCapture log({"VelmoranConnector"});
    // Armed for five requests, one more than the attempts expected, so that a fifth attempt would
    // also get the unreadable body.
    fake_->addFault(R"({"body": "not xml", "times": 5})");
    VelmoranConnector connector(fake_->settings());
    VelmoranRequest request = loginRequest();
    Status status;
    Calls calls;
    EXPECT_FALSE(connector.communicate(request, status, calls.onSuccess(), calls.onFailure()));
    EXPECT_EQ(calls.success + calls.failure, 0);
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), "velmoran communication error");

    auto requests = fake_->requests();
    ASSERT_EQ(requests->size(), 4u);
    // The repeats are the same request, uid included, since the uid is part of the query. The fake
    // logs the query without its question mark, hence the offset of one.
    for (unsigned i = 0; i < 4; ++i)
    {
        EXPECT_EQ(requests->getObject(i)->getValue<std::string>("query"),
                  request.target().substr(request.target().find('?') + 1));
        EXPECT_EQ(requests->getObject(i)->getValue<std::string>("body"), request.toXml());
    }
    EXPECT_TRUE(log.contains(", attempt = 1"));
    EXPECT_TRUE(log.contains(", attempt = 4"));
    EXPECT_FALSE(log.contains(", attempt = 5"));
}

TEST_F(TransportTest, ReadRequestIsSentAgainAfterADroppedOrHeldBackReply)
{
    // Each fault hits a single request: the first attempt fails and the second gets the normal
    // login reply, which gives two logged requests but one success.
    for (const std::string fault : {R"({"close": true})", R"({"delay": 2})"})
    {
        SCOPED_TRACE(fault);
        fake_->reset();
        fake_->addFault(fault);
        ImpatientConnector connector(fake_->settings());
        Status status;
        Calls calls;
        EXPECT_TRUE(
            connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure()));
        EXPECT_EQ(calls.success, 1);
        EXPECT_EQ(fake_->requests()->size(), 2u);
        // The callback left the status alone: the first attempt's error is not reported.
        EXPECT_TRUE(status.hasCode(1));
        EXPECT_EQ(status.getMessage(), "empty");
    }
}

TEST_F(TransportTest, CallbackResultEndsTheCallWithoutAnotherAttempt)
{
    VelmoranConnector connector(fake_->settings());
    Status status;
    // The exception must not leave communicate. It becomes a false result and a status text made
    // of the request's name and the exception's display text, which Poco builds from class name,
    // message and argument: 'Syntax error', 'Not a valid integer', 'abc'.
    auto throwing = [](VelmoranResponse&) -> bool
    { throw Poco::SyntaxException("Not a valid integer", "abc"); };
    // Returns true so that a wrong choice of callback is noticed: communicate would then return
    // true as well.
    auto unused = [](VelmoranResponse&) { return true; };
    EXPECT_FALSE(connector.communicate(loginRequest(), status, throwing, unused));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(
        status.getMessage(),
        "velmoran reply to 'login' could not be read: Syntax error: Not a valid integer: abc");
    EXPECT_EQ(fake_->requests()->size(), 1u);

    fake_->reset();
    Calls calls;
    calls.result = false;
    EXPECT_FALSE(
        connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure()));
    EXPECT_EQ(calls.success, 1);
    EXPECT_EQ(fake_->requests()->size(), 1u);
}

TEST_F(TransportTest, RequestThatChangesDataIsNotSentAgainOnceItsBodyWentOut)
{
    // Three ways to count as a change: mode u, mode c, and the name changepassword without a mode.
    // A missing mode alone does not decide it, since the login has none either and is repeated
    // after a lost reply.
    const struct
    {
        std::string script;
        std::string name;
        std::string mode;
    } requests[] = {
        {"dtp", "protocol", "u"}, {"tavo", "event", "c"}, {"tavo", "changepassword", ""}};
    for (const std::string fault : {R"({"delay": 2})", R"({"close": true})"})
    {
        for (const auto& r : requests)
        {
            SCOPED_TRACE(fault + " " + r.name);
            fake_->reset();
            fake_->addFault(fault);
            ImpatientConnector connector(fake_->settings());
            VelmoranRequest request(r.script == "dtp" ? connector.settings().dtpPath
                                                      : connector.settings().tavoPath);
            request.addParameter("name", r.name);
            if (!r.mode.empty())
                request.addParameter("mode", r.mode);
            Status status;
            Calls calls;
            EXPECT_FALSE(
                connector.communicate(request, status, calls.onSuccess(), calls.onFailure()));
            EXPECT_EQ(status.getMessage(), "velmoran communication error");
            // The request is in the fake's log, so a server could already have made the change
            // when the reply fails to come. A second request could make it twice.
            EXPECT_EQ(fake_->requests()->size(), 1u);
        }
    }
}

TEST_F(TransportTest, ReplyMessagesBecomeTheStatus)
{
    // The result tells whether a message could be read, not whether the login was good: both
    // refusals give true. An error with id SESSION gives code -2, the one with id AUTH gives -1. A
    // reply without a message element gives false and -1, even when its status attribute says
    // SUCCESS.
    const struct
    {
        std::string fault;
        bool result;
        int code;
        std::string message;
    } cases[] = {
        {R"({"message": {"type": "error", "id": "SESSION", "text": "expired"}})", true, -2,
         "login : expired"},
        {R"({"message": {"type": "error", "id": "AUTH", "text": "wrong"}})", true, -1,
         "login : wrong"},
        {R"({"body": "<xmldata status=\"FAILURE\"/>"})", false, -1,
         "could not resolve : xmldata/message"},
        {R"({"message": {"type": "info", "id": "OK", "text": "changed", "status": "SUCCESS"}})",
         true, 0, "changed"},
        {R"({"body": "<xmldata status=\"SUCCESS\"/>"})", false, -1,
         "could not resolve : xmldata/message"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.fault);
        fake_->reset();
        fake_->addFault(c.fault);
        VelmoranConnector connector(fake_->settings());
        Status status;
        const bool result = connector.communicate(
            loginRequest(), status,
            [&](VelmoranResponse& response)
            { return connector.readSuccessMessage(response, status); },
            [&](VelmoranResponse& response)
            { return connector.readErrorMessage(response, status, "login : "); });
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(status.hasCode(c.code));
        EXPECT_EQ(status.getMessage(), c.message);
    }
}

TEST_F(TransportTest, FormUploadGoesOutOnceAsMultipart)
{
    Testing::LogCapture log({"VelmoranConnector"});
    const std::string target =
        fake_->settings().tavoPath + "?name=attachment&mode=u&pid=P001&pwd=pw1&id=123";
    for (const bool dropped : {false, true})
    {
        fake_->reset();
        if (dropped)
            fake_->addFault(R"({"close": true})");
        ImpatientConnector connector(fake_->settings());
        // HTTP/1.0 has no chunked transfer encoding, so the multipart body goes out unbroken and
        // PNGDATA can be found in it.
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target,
                                       Poco::Net::HTTPMessage::HTTP_1_0);
        Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
        // The form takes ownership of the part source and deletes it, so the bare new needs no
        // delete here.
        form.addPart("filename",
                     new Poco::Net::StringPartSource("PNGDATA", "image/png", "data.png"));
        form.prepareSubmit(request);
        Status status;
        Calls calls;
        const bool result =
            connector.communicateForm(request, form, status, calls.onSuccess(), calls.onFailure());
        EXPECT_EQ(fake_->requests()->size(), 1u);
        if (dropped)
        {
            EXPECT_FALSE(result);
            EXPECT_EQ(status.getMessage(), "velmoran communication error");
            continue;
        }
        EXPECT_TRUE(result);
        EXPECT_EQ(calls.failure, 1);  // the fake serves no uploads
        auto entry = fake_->requests()->getObject(0);
        EXPECT_EQ(entry->getValue<std::string>("version"), "HTTP/1.0");
        EXPECT_NE(entry->getValue<std::string>("body").find("PNGDATA"), std::string::npos);
        EXPECT_TRUE(log.contains("velmoran communication ["));
    }
}

TEST_F(TransportTest, RepliesWithManyNamesAreReadAtTheFirstAttempt)
{
    // Two replies that use more element and attribute names between them than a name pool
    // shared by the replies of one connector would hold: each reply keeps its own names.
    const auto reply = [](char prefix)
    {
        // Single quotes around the values let the XML stand inside a double-quoted JSON string.
        // The names run from a0 to a399 and from b0 to b399, 800 in all.
        std::string body = "<xmldata status='SUCCESS'";
        for (int i = 0; i < 400; ++i)
            body += Poco::format(" %c%d=''", prefix, i);
        return body + "/>";
    };
    fake_->addFault(Poco::format(R"([{"body": "%s"}, {"body": "%s"}])", reply('a'), reply('b')));
    Testing::LogCapture log({"VelmoranConnector"});
    VelmoranConnector connector(fake_->settings());
    Calls calls;
    // The three reads share one connector, because names could pile up only there; a new connector
    // for each read would prove nothing.
    for (int read = 0; read < 3; ++read)
    {
        Status status;
        EXPECT_TRUE(
            connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure()));
    }
    EXPECT_EQ(calls.success, 3);
    EXPECT_EQ(fake_->requests()->size(), 3u);
    EXPECT_FALSE(log.contains(", attempt = 1"));
}

TEST_F(TransportTest, RequestHeadsAreWrittenAsBeforeWithAndWithoutKeepAlive)
{
    // The head fields in order, as POCO's client session wrote them: the capture server has
    // seen these bytes for years.
    const std::string host = "127.0.0.1:" + std::to_string(fake_->port());
    const auto fields = [](const Poco::JSON::Object::Ptr& entry)
    {
        std::string text;
        auto list = entry->getArray("headers");
        for (unsigned i = 0; i < list->size(); ++i)
            text += list->getArray(i)->getElement<std::string>(0) + ": " +
                    list->getArray(i)->getElement<std::string>(1) + "\n";
        return text;
    };
    for (const int keepAlive : {0, 30})
    {
        SCOPED_TRACE(keepAlive);
        fake_->reset();
        auto settings = fake_->settings();
        settings.setKeepAlive(keepAlive);
        VelmoranConnector connector(settings);
        Status status;
        Calls calls;
        connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure());
        Poco::Net::HTTPRequest request(
            Poco::Net::HTTPRequest::HTTP_POST,
            fake_->settings().tavoPath + "?name=attachment&mode=u&pid=P001&pwd=pw1&id=123",
            Poco::Net::HTTPMessage::HTTP_1_0);
        Poco::Net::HTMLForm form(Poco::Net::HTMLForm::ENCODING_MULTIPART);
        form.addPart("filename",
                     new Poco::Net::StringPartSource("PNGDATA", "image/png", "data.png"));
        form.prepareSubmit(request);
        // Has to follow prepareSubmit, which chooses the boundary that counts towards the length.
        // The order of the calls is also the order of the expected fields: Content-Type and
        // Connection from prepareSubmit, then Content-Length, then User-Agent, with Host added on
        // sending.
        request.setContentLength(form.calculateContentLength());
        request.set("User-Agent", "-");
        connector.communicateForm(request, form, status, calls.onSuccess(), calls.onFailure());

        auto requests = fake_->requests();
        ASSERT_EQ(requests->size(), 2u);
        // The 55 bytes are a body without fields: 38 for the XML declaration, 8 for the opening
        // and 9 for the closing xmlreq tag.
        EXPECT_EQ(fields(requests->getObject(0)),
                  "Content-Type: text/xml\nContent-Length: 55\n" +
                      std::string(keepAlive ? "" : "Connection: Close\n") + "Host: " + host + "\n");
        const std::string boundary = form.boundary();
        // The boundary is random, so it is read from the form, but its length is fixed at 30
        // characters. It occurs twice in a body that has 116 other bytes, line ends included: 116
        // + 2 * 30 = 176. Another file name, type or content changes the number.
        EXPECT_EQ(fields(requests->getObject(1)),
                  "Content-Type: multipart/form-data; boundary=\"" + boundary +
                      "\"\nConnection: Close\nContent-Length: 176\nUser-Agent: -\nHost: " + host +
                      "\n");
        EXPECT_EQ(requests->getObject(1)->getValue<std::string>("body"),
                  "--" + boundary +
                      "\r\nContent-Disposition: form-data; name=\"filename\"; "
                      "filename=\"data.png\"\r\nContent-Type: image/png\r\n\r\nPNGDATA\r\n--" +
                      boundary + "--\r\n");
    }
}

TEST_F(TransportTest, RepliesFramedByChunksByTheirEndOrAfterAContinueAreRead)
{
    // A chunked reply marks its own end, so the connection can carry the next request. A reply
    // that ends with the closing of the connection leaves nothing to reuse, and the second request
    // must open a new one.
    const struct
    {
        const char* framing;
        bool connectionKept;
    } cases[] = {{"chunked", true}, {"continue", true}, {"close", false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.framing);
        fake_->reset();
        fake_->addFault(Poco::format(R"({"framing": "%s", "message": {"type": "info", "id": "OK",
                                     "text": "framed", "status": "SUCCESS"}})",
                                     std::string(c.framing)));
        Testing::LogCapture log({"VelmoranConnector"});
        auto settings = fake_->settings();
        // Without keep-alive the cases that expect a kept connection would fail.
        settings.setKeepAlive(30);
        VelmoranConnector connector(settings);
        // The framed reply, then one framed by its length on the same connection, or a new one.
        Status status;
        EXPECT_TRUE(connector.communicate(
            loginRequest(), status,
            [&](VelmoranResponse& response)
            { return connector.readSuccessMessage(response, status); },
            [](VelmoranResponse&) { return false; }));
        EXPECT_EQ(status.getMessage(), "framed");
        Calls calls;
        connector.communicate(loginRequest(), status, calls.onSuccess(), calls.onFailure());
        EXPECT_EQ(calls.success + calls.failure, 1);
        auto requests = fake_->requests();
        ASSERT_EQ(requests->size(), 2u);
        EXPECT_EQ(requests->getObject(0)->getValue<int>("connection") ==
                      requests->getObject(1)->getValue<int>("connection"),
                  c.connectionKept);
        // No attempt may have failed on the way, so the new connection of the close case does not
        // come from a repeat after an error.
        EXPECT_FALSE(log.contains(", attempt = 1"));
    }
}
