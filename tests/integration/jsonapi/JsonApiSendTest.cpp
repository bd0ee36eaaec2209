/*
 * Sends prepared replies of JsonApiHelper over an HTTP connection and checks the status line,
 * headers, body and log. No database is involved: setError() or reset() sets the content, and
 * send() then writes it from inside the server's handler. The log is captured before the exchange
 * starts, since the error line is written while the reply is being sent.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "jsonapi/JsonApiHelper.h"
#include "tests/integration/jsonapi/ReplyServer.h"
#include "tests/support/LogCapture.h"

namespace
{

// Only the indent is set; the other settings keep their defaults, which is enough where no
// document is read.
JsonApiHelper::Settings settingsWithIndent(int indent)
{
    JsonApiHelper::Settings settings;
    settings.setJsonIndent(indent);
    return settings;
}

bool hasHeader(const std::string& reply, const std::string& line)
{
    // The 2 keeps the line break of the last header, so that it too matches as a complete line.
    // The break required in front keeps the status line from matching.
    const std::string headers = reply.substr(0, reply.find("\r\n\r\n") + 2);
    return headers.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Each reply's helper is prepared by `prepare` and sent by the server's worker thread.
std::string sendOnce(int indent, const std::function<void(JsonApiHelper&)>& prepare)
{
    Testing::ReplyServer server(
        [&](Poco::Net::HTTPServerResponse& response)
        {
            // The helper lives for one request, while `prepare` is held by reference and must last
            // until exchange() has returned.
            JsonApiHelper helper("/api/config/studies", settingsWithIndent(indent));
            prepare(helper);
            helper.send(response);
        });
    server.connect();
    return server.exchange();
}

TEST(JsonApiSend, WritesTheReplyHeadersAndTheCompactBodyAtIndentZero)
{
    Testing::LogCapture log("JsonApiHelper");
    const std::string reply =
        sendOnce(0, [](JsonApiHelper& helper) { helper.setError(404, "Object not found in db"); });
    EXPECT_EQ(reply.rfind("HTTP/1.1 404 ", 0), 0u) << reply;
    EXPECT_TRUE(hasHeader(reply, "Content-Type: application/vnd.api+json")) << reply;
    EXPECT_TRUE(hasHeader(reply, "Strict-Transport-Security: max-age=31536000;includeSubDomains"))
        << reply;
    EXPECT_TRUE(hasHeader(reply, "Transfer-Encoding: chunked")) << reply;
    // An error set without a pointer has no "source" member.
    const std::string compact =
        R"({"errors":[{"title":"Object not found in db","type":"404"}],"jsonapi":{"version":"1.0"}})";
    EXPECT_EQ(Testing::ReplyServer::unchunk(reply), compact);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
    // The log line holds the same text as the body.
    EXPECT_EQ(log.lines()[0].text, compact);
}

TEST(JsonApiSend, IndentsByTheConfiguredStep)
{
    Testing::LogCapture log("JsonApiHelper");
    // After reset() the reply is a 200 that holds nothing but the version object.
    const std::string reply = sendOnce(2, [](JsonApiHelper& helper) { helper.reset(); });
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_EQ(Testing::ReplyServer::unchunk(reply),
              "{\n  \"jsonapi\": {\n    \"version\": \"1.0\"\n  }\n}");
    EXPECT_TRUE(log.lines().empty());
}

TEST(JsonApiSend, LogsErrorRepliesOnlyAndStillSendsThem)
{
    // A success other than 200 holds stored values too, credentials among them.
    Testing::LogCapture log("JsonApiHelper");
    // setError() is used for a success here, which shows that the status decides about logging and
    // not the call that set it: 201 leaves no line, 400 leaves one.
    const std::string created =
        sendOnce(0, [](JsonApiHelper& helper) { helper.setError(201, "created"); });
    EXPECT_EQ(created.rfind("HTTP/1.1 201 ", 0), 0u) << created;
    EXPECT_TRUE(log.lines().empty());
    const std::string refused =
        sendOnce(0, [](JsonApiHelper& helper) { helper.setError(400, "refused"); });
    EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].priority, Poco::Message::PRIO_ERROR);
}

TEST(JsonApiSend, NoContentReplyHasHeadersOnlyAndKeepsTheConnectionUsable)
{
    // Counts the requests, so that the same handler answers the first with 204 and the next with
    // 200.
    int replies = 0;
    Testing::ReplyServer server(
        [&](Poco::Net::HTTPServerResponse& response)
        {
            JsonApiHelper helper("/api/config/studies", settingsWithIndent(2));
            if (replies++ == 0)
                helper.setError(204, "no content");
            else
                helper.reset();
            helper.send(response);
        });
    // One connect() serves both exchanges, so the second reply has to arrive on the same
    // connection.
    server.connect();
    const std::string first = server.exchange();
    EXPECT_EQ(first.rfind("HTTP/1.1 204 ", 0), 0u) << first;
    // A 204 has no body, so it must not announce chunks either. Even an empty chunked body would
    // leave bytes that the client reads as the start of the next reply.
    EXPECT_EQ(first.find("Transfer-Encoding"), std::string::npos) << first;
    EXPECT_TRUE(hasHeader(first, "Content-Type: application/vnd.api+json")) << first;
    EXPECT_TRUE(hasHeader(first, "Strict-Transport-Security: max-age=31536000;includeSubDomains"))
        << first;
    EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "");

    // An intact second reply shows that nothing of the first was left on the connection.
    const std::string second = server.exchange();
    EXPECT_EQ(second.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << second;
    EXPECT_EQ(Testing::ReplyServer::unchunk(second),
              "{\n  \"jsonapi\": {\n    \"version\": \"1.0\"\n  }\n}");
}

}  // namespace
