#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include "connectors/JsonReply.h"

TEST(JsonReply, MembersAreWrittenInByteOrderAtEveryDepth)
{
    // Built in insertion order, to show that the writer does not depend on how it was built.
    Poco::JSON::Object::Ptr inner = new Poco::JSON::Object(true);
    inner->set("status", "success");
    inner->set("debug", "empty");
    inner->set("Sender", "x");
    Poco::JSON::Object::Ptr listed = new Poco::JSON::Object(true);
    listed->set("z", 1);
    listed->set("a", Poco::Dynamic::Var());
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    array->add(listed);
    array->add(2);
    Poco::JSON::Object::Ptr reply = new Poco::JSON::Object(true);
    reply->set("success", inner);
    reply->set("list", array);
    reply->set("\xc3\xa9", "high byte");

    EXPECT_EQ(JsonReply::text(reply, 0),
              R"({"list":[{"a":null,"z":1},2],"success":{"Sender":"x","debug":"empty",)"
              R"("status":"success"},"é":"high byte"})");
    EXPECT_EQ(JsonReply::text(inner, 2),
              "{\n  \"Sender\": \"x\",\n  \"debug\": \"empty\",\n  \"status\": \"success\"\n}");
}

TEST(JsonReply, ArraysAreWrittenWithTheirObjectsInByteOrder)
{
    Poco::JSON::Object::Ptr first = new Poco::JSON::Object(true);
    first->set("value", Poco::Dynamic::Var());
    first->set("id", "a_1");
    Poco::JSON::Array::Ptr reply = new Poco::JSON::Array;
    reply->add(first);
    reply->add(Poco::JSON::Object::Ptr(new Poco::JSON::Object));

    EXPECT_EQ(JsonReply::text(reply, 0), R"([{"id":"a_1","value":null},{}])");
    EXPECT_EQ(JsonReply::text(Poco::JSON::Array::Ptr(new Poco::JSON::Array), 0), "[]");
}
