/*
 * Feeds hand-built server replies to Mongo::WriteResult::fromReply and Mongo::PooledClient::isOk,
 * so no server is needed. Two small builders make the nested parts of a reply, and a table runs
 * its replies through one loop that compares the result's counts and error. The id of an upserted
 * document and the accepted types of "ok" are checked in tests of their own.
 */
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include "mongo/PooledClient.h"
#include "mongo/WriteResult.h"

namespace
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

Array::Ptr arrayOf(const Document::Ptr& first)
{
    Array::Ptr array = new Array;
    // A BSON array names its elements by their index, so a single element is "0".
    array->add("0", first);
    return array;
}

Document::Ptr error(int code, const std::string& message)
{
    Document::Ptr doc = new Document;
    doc->add("index", 0).add("code", code).add("errmsg", message);
    return doc;
}

struct ReplyCase
{
    const char* what;
    // Copied from the temporary that the chained add calls refer to; nested documents stay shared
    // through their counted pointers.
    Document reply;
    bool succeeded;
    // The table fills these by position, so their order is the order of the numbers in each row.
    Poco::Int64 matched, modified, upserted;
    std::string errorMessage;
    int errorCode;
};

TEST(WriteResult, ReadsWhatTheServerDid)
{
    Document::Ptr upsert = new Document;
    upsert->add("index", 0)
        .add("_id",
             Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId("5f1a2b3c4d5e6f7a8b9c0d1e")));
    Document::Ptr concern = new Document;
    concern->add("code", 64).add("errmsg", std::string("waiting for replication timed out"));

    // In the upsert row the server's n of 1 counts the inserted document, so matched is 1 - 1 = 0
    // and upserted is 1. The write error fails although ok is 1.0, while the reply without ok
    // fails and still yields its n as matched.
    const std::vector<ReplyCase> cases = {
        {"insert", Document().add("n", 2).add("ok", 1.0), true, 2, 0, 0, "", 0},
        {"update that matched", Document().add("n", 1).add("nModified", 1).add("ok", 1), true, 1, 1,
         0, "", 0},
        {"upsert",
         Document().add("n", 1).add("nModified", 0).add("upserted", arrayOf(upsert)).add("ok", 1.0),
         true, 0, 0, 1, "", 0},
        {"write error",
         Document()
             .add("n", 0)
             .add("writeErrors", arrayOf(error(11000, "E11000 duplicate key")))
             .add("ok", 1.0),
         false, 0, 0, 0, "E11000 duplicate key", 11000},
        // Applied by the primary, replication unconfirmed: the write succeeded.
        {"write-concern error",
         Document().add("n", 1).add("writeConcernError", concern).add("ok", 1.0), true, 1, 0, 0,
         "waiting for replication timed out", 64},
        {"command failure",
         Document().add("ok", 0.0).add("errmsg", std::string("not authorized")).add("code", 13),
         false, 0, 0, 0, "not authorized", 13},
        {"no ok at all", Document().add("n", 1), false, 1, 0, 0, "", 0},
    };
    for (const ReplyCase& c : cases)
    {
        const Mongo::WriteResult result = Mongo::WriteResult::fromReply(c.reply);
        EXPECT_EQ(result.succeeded(), c.succeeded) << c.what;
        EXPECT_EQ(result.matched, c.matched) << c.what;
        EXPECT_EQ(result.modified, c.modified) << c.what;
        EXPECT_EQ(result.upserted, c.upserted) << c.what;
        EXPECT_EQ(result.errorMessage, c.errorMessage) << c.what;
        EXPECT_EQ(result.errorCode, c.errorCode) << c.what;
    }
}

TEST(WriteResult, KeepsTheUpsertedId)
{
    Document::Ptr upsert = new Document;
    upsert->add("index", 0)
        .add("_id",
             Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId("5f1a2b3c4d5e6f7a8b9c0d1e")));
    const auto result = Mongo::WriteResult::fromReply(
        Document().add("n", 1).add("upserted", arrayOf(upsert)).add("ok", 1.0));
    // An assertion that ends the test, because the next line dereferences the pointer.
    ASSERT_FALSE(result.upsertedId.isNull());
    EXPECT_EQ(result.upsertedId->toString(), "5f1a2b3c4d5e6f7a8b9c0d1e");
}

TEST(PooledClient, ReadsOkOfEveryNumericTypeAndBool)
{
    EXPECT_TRUE(Mongo::PooledClient::isOk(Document().add("ok", 1.0)));
    EXPECT_TRUE(Mongo::PooledClient::isOk(Document().add("ok", 1)));
    EXPECT_TRUE(Mongo::PooledClient::isOk(Document().add("ok", Poco::Int64(1))));
    EXPECT_TRUE(Mongo::PooledClient::isOk(Document().add("ok", true)));
    EXPECT_FALSE(Mongo::PooledClient::isOk(Document().add("ok", 0.0)));
    EXPECT_FALSE(Mongo::PooledClient::isOk(Document().add("ok", false)));
    // Text is not taken for a number, and a missing "ok" in the line below counts as failure.
    EXPECT_FALSE(Mongo::PooledClient::isOk(Document().add("ok", std::string("1"))));
    EXPECT_FALSE(Mongo::PooledClient::isOk(Document()));
}

}  // namespace
