/*
 * Checks the conversion of BSON documents to JSON in two forms. The attribute form leaves out
 * names that begin with an underscore, in nested documents too, and keeps binary, regular
 * expression and JavaScript values as objects; the stored-value form keeps those names and drops
 * those values. Both are run on the document from everyType(), and the expected texts differ just
 * there. The other tests cover doubles without a JSON form, malformed UTF-8, null pointers and the
 * setters that fill the JSON containers.
 */
#include <Poco/DateTime.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <gtest/gtest.h>

#include <limits>

#include "datamodel/BsonToJson.h"
#include "datamodel/Generic.h"
#include "tests/support/JsonText.h"

namespace
{

using DataModel::BsonToJson;
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

// The 750 ms are there to be lost: the expected JSON text is "2016-05-12T10:20:30Z".
Poco::Timestamp at750ms()
{
    return Poco::DateTime(2016, 5, 12, 10, 20, 30, 750).timestamp();
}

// One document with every BSON type the client reads, one built-in-memory type it does not
// (a BSON timestamp), and its names stored in descending order.
Document::Ptr everyType()
{
    Document::Ptr document = new Document;
    // Stored first but last in the expected text, since Poco's JSON object sorts its names unless
    // told to keep insertion order.
    document->add("zeta", std::string("last"));
    document->add("utc", at750ms());
    Document::Ptr link = new Document;
    link->add("type", std::string("version")).add("id", std::string("0123456789abcdef01234567"));
    document->add("_version", link);
    document->add("timestamp", Poco::MongoDB::BSONTimestamp());
    document->add("string", std::string("text"));
    Poco::MongoDB::RegularExpression::Ptr regex = new Poco::MongoDB::RegularExpression("^a", "i");
    document->add("regex", regex);
    document->add("null", Poco::MongoDB::NullValue());
    Poco::MongoDB::JavaScriptCode::Ptr code = new Poco::MongoDB::JavaScriptCode;
    code->setCode("f()");
    document->add("js", code);
    // Above 4294967296, so it cannot pass through 32 bits unnoticed.
    document->add("int64", static_cast<Poco::Int64>(5000000000LL));
    document->add("int32", static_cast<Poco::Int32>(7));
    document->add("double", 1.5);
    Document::Ptr nested = new Document;
    // The same document goes under "doc" and into the array below, so "_hidden" shows whether the
    // name filter reaches both places.
    nested->add("shown", static_cast<Poco::Int32>(1)).add("_hidden", std::string("x"));
    document->add("doc", nested);
    document->add("bool", true);
    Poco::MongoDB::Binary::Ptr binary = new Poco::MongoDB::Binary(3, 0);
    document->add("binary", binary);
    // Link-array element names, stored out of order: the JSON array keeps the stored order.
    Array::Ptr array = new Array;
    array->add("0000000001", std::string("b"));
    array->add("0000000000", nested);
    array->add("0000000002", std::string("c"));
    document->add("array", array);
    document->add("_id", Poco::MongoDB::ObjectId::Ptr(
                             new Poco::MongoDB::ObjectId("0123456789abcdef01234567")));
    // Repeats a name from above; both expected texts contain "text", so the first occurrence wins.
    document->add("string", std::string("second occurrence"));
    return document;
}

TEST(BsonToJson, AttributeVariantLeavesOutUnderscoreNamesAndKeepsBinaryObjects)
{
    auto json = BsonToJson::attributesToJson(everyType());
    // These types are checked on the values themselves, because an object holding a binary value
    // cannot be turned into text, as the next step shows.
    EXPECT_EQ(json->get("binary").type(), typeid(Poco::MongoDB::Binary::Ptr));
    EXPECT_EQ(json->get("regex").type(), typeid(Poco::MongoDB::RegularExpression::Ptr));
    EXPECT_EQ(json->get("js").type(), typeid(Poco::MongoDB::JavaScriptCode::Ptr));
    EXPECT_EQ(json->get("int32").type(), typeid(Poco::Int32));
    EXPECT_EQ(json->get("int64").type(), typeid(Poco::Int64));
    try
    {
        Testing::jsonText(json);
        FAIL() << "a binary value has no text form";
    }
    catch (const Poco::BadCastException& e)
    {
        EXPECT_EQ(e.message(), "Can not convert to std::string");
    }
    // With these three members gone the rest can be written as text and compared in one go.
    json->remove("binary");
    json->remove("regex");
    json->remove("js");
    EXPECT_EQ(Testing::jsonText(json),
              R"({"array":["b",{"shown":1},"c"],"bool":true,"doc":{"shown":1},"double":1.5,)"
              R"("int32":7,"int64":5000000000,"null":null,"string":"text",)"
              R"("timestamp":"__unsupported_type__","utc":"2016-05-12T10:20:30Z","zeta":"last"})");
}

TEST(BsonToJson, StoredValueVariantKeepsEveryNameAndDropsBinaryValues)
{
    // Captures standard output around the conversion alone. The three expected lines match the
    // three values missing from the JSON below: binary, regex and js.
    testing::internal::CaptureStdout();
    auto json = DataModel::Generic::documentToJson(*everyType());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TODO: not implemented\nTODO: not implemented\nTODO: not implemented\n");
    EXPECT_EQ(Testing::jsonText(json),
              R"({"_id":"0123456789abcdef01234567",)"
              R"("_version":{"id":"0123456789abcdef01234567","type":"version"},)"
              R"("array":["b",{"_hidden":"x","shown":1},"c"],"bool":true,)"
              R"("doc":{"_hidden":"x","shown":1},"double":1.5,)"
              R"("int32":7,"int64":5000000000,"null":null,"string":"text",)"
              R"("timestamp":"__unsupported_type__","utc":"2016-05-12T10:20:30Z","zeta":"last"})");
}

TEST(BsonToJson, DoublesThatJsonCannotWriteBecomeNull)
{
    // JSON has no notation for NaN or the infinities. The member or array position must stay, with
    // null as its value: the array becomes [null] and not [], and the finite 2.5 beside them is
    // untouched.
    Document document;
    document.add("nan", std::numeric_limits<double>::quiet_NaN());
    document.add("inf", std::numeric_limits<double>::infinity());
    Document::Ptr nested = new Document;
    nested->add("minus-inf", -std::numeric_limits<double>::infinity()).add("plain", 2.5);
    document.add("doc", nested);
    Array::Ptr array = new Array;
    array->add("0", std::numeric_limits<double>::quiet_NaN());
    document.add("array", array);

    const std::string expected =
        R"({"array":[null],"doc":{"minus-inf":null,"plain":2.5},"inf":null,"nan":null})";
    EXPECT_EQ(
        Testing::jsonText(BsonToJson::documentToJson(document, BsonToJson::Variant::Attributes)),
        expected);
    EXPECT_EQ(Testing::jsonText(DataModel::Generic::documentToJson(document)), expected);
}

TEST(BsonToJson, NamesAndTextsThatAreNotUtf8GetReplacementCharacters)
{
    struct Case
    {
        std::string stored;
        std::string written;
    };
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // One replacement character stands for each bad byte, and good bytes around it stay. In
    // "a\xC3z" the lead byte lacks its continuation, so it alone is replaced and z is kept. The
    // later rows are a cut-off sequence, an overlong form, a surrogate, and a code point above
    // U+10FFFF, giving 2, 2, 3 and 4 replacements.
    for (const Case& c :
         {Case{"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
          Case{"a\xFF", "a" + r}, Case{"a\xC3z", "a" + r + "z"}, Case{"\xE2\x82", r + r},
          Case{"\xC0\xAF", r + r}, Case{"\xED\xA0\x80", r + r + r},
          Case{"\xF4\x90\x80\x80", r + r + r + r}})
    {
        Document::Ptr document = new Document;
        Document::Ptr nested = new Document;
        // The text serves as outer name, inner name and value, so one document covers names at two
        // depths and a string value.
        nested->add(c.stored, c.stored);
        document->add(c.stored, nested);
        const std::string expected =
            "{\"" + c.written + "\":{\"" + c.written + "\":\"" + c.written + "\"}}";
        const std::string attributes = Testing::jsonText(BsonToJson::attributesToJson(document));
        EXPECT_EQ(attributes, expected);
        // Parsing the result back shows that the repaired text is valid JSON for Poco's own
        // parser.
        EXPECT_NO_THROW(Poco::JSON::Parser().parse(attributes)) << attributes;
        EXPECT_EQ(Testing::jsonText(DataModel::Generic::documentToJson(*document)), expected);
    }
}

TEST(BsonToJson, EmptyContainersAndNullPointers)
{
    EXPECT_EQ(Testing::jsonText(BsonToJson::attributesToJson(new Document)), "{}");
    EXPECT_EQ(Testing::jsonText(DataModel::Generic::arrayToJson(Array())), "[]");
    // An empty container converts to {} or [], whereas a null pointer throws, also when it sits
    // inside a document as below.
    EXPECT_THROW(BsonToJson::attributesToJson(Document::Ptr()), Poco::NullPointerException);
    EXPECT_THROW(BsonToJson::attributeArrayToJson(Array::Ptr()), Poco::NullPointerException);

    Document withNullNested;
    withNullNested.add("doc", Document::Ptr());
    EXPECT_THROW(DataModel::Generic::documentToJson(withNullNested), Poco::NullPointerException);
}

TEST(BsonToJson, ValueSettersReplaceMembersAndRefuseNullContainers)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    DataModel::setInJsonObject(object, "a", 1);
    // The second call changes the member's type from integer to text, so it must replace the value
    // and not convert it to the old type.
    DataModel::setInJsonObject(object, "a", "text");
    EXPECT_EQ(object->get("a").type(), typeid(std::string));
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    // The name has no effect on a JSON array, which is filled by position, and an empty value is
    // written as null.
    DataModel::addToJsonArray(array, "ignored", Poco::Dynamic::Var());
    EXPECT_EQ(Testing::jsonText(array), "[null]");
    EXPECT_THROW(DataModel::setInJsonObject(Poco::JSON::Object::Ptr(), "a", 1),
                 Poco::NullPointerException);
    EXPECT_THROW(DataModel::addToJsonArray(Poco::JSON::Array::Ptr(), "0", 1),
                 Poco::NullPointerException);
}

}  // namespace
