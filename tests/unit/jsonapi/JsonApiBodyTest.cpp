/*
 * Runs JSON:API request bodies through JsonApiHelper::bodyToDocument() and checks the three ways
 * it can end: a filled BSON document, a refusal whose error reply the helper holds, or an
 * exception. Accepted documents are compared through Testing::layout(), which turns names, types
 * and order into one line, and refusals through the complete reply text. The small functions at
 * the top build the expected texts, so a change in the wording of a reply or in a stored type
 * shows up here as a plain text difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "jsonapi/JsonApiHelper.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/RequestBody.h"

namespace
{

using Struct = Poco::Dynamic::Struct<std::string>;

// Builds objects inside each other around the number 1: nested(2) gives {"x":{"x":1}}, and
// nested(0) gives just 1. The number of levels equals the number of objects, which lets the depth
// cases count exactly up to the limit.
std::string nested(int levels)
{
    std::string open, close;
    for (int n = 0; n < levels; ++n)
    {
        open += "{\"x\":";
        close += "}";
    }
    return open + "1" + close;
}

// The layout of the attributes of nested(levels + 1).
std::string nestedLayout(int levels)
{
    // One level less than in nested(), because the attributes object itself becomes the document
    // and does not appear as an element: nested(2) as attributes leaves one sub-document, so
    // nestedLayout(1) is x:3{x:16=1}.
    std::string open, close;
    for (int n = 0; n < levels; ++n)
    {
        open += "x:3{";
        close += "}";
    }
    return open + "x:16=1" + close;
}

// One body with its expected outcome. The collection must equal the body's "data.type", case
// included. Where an id is expected, the body must carry the same one: "b" against "a" is refused,
// and so is a body with no id, while the number 5 matches the text "5".
struct BodyCase
{
    const char* what;
    std::string body;
    std::string collection;
    std::string expectedId;
    bool accepted;
    std::string result;  // the layout when accepted, the compact reply otherwise
};

// Builds the complete error reply with the status as a quoted text, so refusal(403, "t") gives
// {"errors":[{"title":"t","type":"403"}],"jsonapi":{"version":"1.0"}}. The title goes in unescaped
// and must therefore hold no double quote or backslash; the messages used here quote names with
// single quotes.
std::string refusal(int status, const std::string& title)
{
    return R"({"errors":[{"title":")" + title + R"(","type":")" + std::to_string(status) +
           R"("}],"jsonapi":{"version":"1.0"}})";
}

// Refusals of this kind carry the type 500 in the reply, whatever the words of the title suggest.
// Refusals of links and typed attributes carry 400 and are built with refusal() directly.
std::string unprocessable(const std::string& what)
{
    return refusal(500, "UNPROCESSABLE ENTITY: " + what);
}

// This applies to the names directly under "attributes". Deeper down an underscore is kept, as in
// {"o":{"_x":1}}, whereas names such as "$x" are refused inside nested objects and lists too.
std::string linkAttribute(const std::string& name)
{
    return refusal(400, "attribute name '" + name +
                            "' is not allowed: names beginning with '_' are links, written as "
                            "relationships");
}

// Typed attributes and free ones follow different rules for integers. A "sequence" of 3 is stored
// as type 18 although it is small, and "number" takes 0 to 4294967295, while a free attribute "b"
// of 1 is stored as type 16. "execution-time" is signed: -5 is accepted and 2147483648 is refused.
// Relationships become fields with a leading underscore, and the field depends on the collection:
// "versions" is written as the single link "_version" for a widget but as the list "_versions" for
// a study.
TEST(JsonApiBody, ChecksAndWritesTheResourceObject)
{
    // Accepted bodies come first, refused ones after them. In the layouts 1 is a double, 2 a text,
    // 3 a document, 4 an array, 8 a boolean, 10 a null, 16 a 32-bit and 18 a 64-bit integer;
    // layout() prints no value for 18, so those cases check the type alone. Attributes appear in
    // name order and the links after them. An identifier keeps just its id and type, so the "meta"
    // of m2 is gone. The depth limit counts the body and "data": 62 nested objects make 64 levels
    // and pass, 63 make 65 and are refused.
    const BodyCase cases[] = {
        {"attributes in name order",
         R"({"data":{"type":"widget","attributes":{"b":1,"a":true,"c":1.5,"d":"t","e":null}}})",
         "widget", "", true, "a:8=true b:16=1 c:1=1.5 d:2=\"t\" e:10"},
        {"nested arrays and objects",
         R"({"data":{"type":"widget","attributes":{"l":[1,"x",null,{"k":2},[true]],"o":{"z":{"y":-3},"a":[]}}}})",
         "widget", "", true,
         "l:4{0:16=1 1:2=\"x\" 2:10 3:3{k:16=2} 4:4{0:8=true}} o:3{a:4{} z:3{y:16=-3}}"},
        {"relationships after attributes",
         R"({"data":{"type":"widget","attributes":{"name":"n"},"relationships":{"versions":{"data":{"type":"version","id":"v1"}},"measurements":{"data":[{"type":"measurement","id":"m1"},{"id":"m2","type":"measurement","meta":1}]}}}})",
         "widget", "", true,
         "name:2=\"n\" _measurements:4{0:3{id:2=\"m1\" type:2=\"measurement\"} 1:3{id:2=\"m2\" "
         "type:2=\"measurement\"}} _version:3{id:2=\"v1\" type:2=\"version\"}"},
        // What a read renders is written back as it was read.
        {"a linkage of whole resources stores their type and id",
         R"({"data":{"type":"widget","relationships":{"versions":{"data":{"type":"version","id":"v1","attributes":{"a.b":1,"$set":2},"links":{"self":"x"}}}}}})",
         "widget", "", true, "_version:3{id:2=\"v1\" type:2=\"version\"}"},
        {"relationships without data, null lists and audit entries write nothing",
         R"({"data":{"type":"widget","relationships":{"measurements":{"data":null},"widgets":{"links":{"self":"x"}},"audit-entries":{"data":[{"type":"audit-log","id":"a1"}]}}}})",
         "widget", "", true, ""},
        // Attributes the data model reads are stored as it reads them.
        {"typed attributes",
         R"({"data":{"type":"scheduled-event","attributes":{"enabled":false,"sequence":3,"number":4294967295,"execution-time":-5,"window":{"offset-start":1},"notification":null,"edc-information":null,"branch":"0x00000001","other":"x"}}})",
         "scheduled-event", "", true,
         "branch:2=\"0x00000001\" edc-information:10 enabled:8=false execution-time:16=-5 "
         "notification:10 number:18 other:2=\"x\" sequence:18 "
         "window:3{offset-start:16=1}"},
        {"a null name and description read as empty texts",
         R"({"data":{"type":"measurement","attributes":{"name":null,"description":null,"branch":"FF","sequence":0}}})",
         "measurement", "", true, "branch:2=\"FF\" description:10 name:10 sequence:18"},
        {"a widget's type-information is a list",
         R"({"data":{"type":"widget","attributes":{"type-information":[null,{"a":1}],"app-information":{}}}})",
         "widget", "", true, "app-information:3{} type-information:4{0:10 1:3{a:16=1}}"},
        {"a null link writes nothing",
         R"({"data":{"type":"element","relationships":{"reference-point":{"data":null}}}})",
         "element", "", true, ""},
        {"ids in either case are stored in lower case",
         R"({"data":{"type":"widget","id":"5A0000000000000000000001","relationships":{"measurements":{"data":[{"type":"measurement","id":"5A00000000000000000000FF"},{"type":"measurement","id":"Ab"}]}}}})",
         "widget", "5a0000000000000000000001", true,
         "_measurements:4{0:3{id:2=\"5a00000000000000000000ff\" type:2=\"measurement\"} "
         "1:3{id:2=\"Ab\" type:2=\"measurement\"}}"},
        {"a study keeps its versions",
         R"({"data":{"type":"study","relationships":{"versions":{"data":[{"type":"version","id":"v1"}]}}}})",
         "study", "", true, "_versions:4{0:3{id:2=\"v1\" type:2=\"version\"}}"},
        {"underscores inside attributes are kept",
         R"({"data":{"type":"widget","attributes":{"o":{"_x":1},"id":2}}})", "widget", "", true,
         "id:16=2 o:3{_x:16=1}"},
        {"empty attributes", R"({"data":{"type":"widget","attributes":{}}})", "widget", "", true,
         ""},
        {"id as number matches", R"({"data":{"type":"widget","id":5}})", "widget", "5", true, ""},
        // The body, "data" and 62 nested objects: 64 levels.
        {"depth at the limit", R"({"data":{"type":"widget","attributes":)" + nested(62) + "}}",
         "widget", "", true, nestedLayout(61)},

        {"create with id", R"({"data":{"type":"widget","id":"x"}})", "widget", "", false,
         refusal(403, "providing an id is not allowed.")},
        {"no data", R"({"meta":{}})", "widget", "", false,
         unprocessable("missing mandatory field 'data'")},
        {"data null", R"({"data":null})", "widget", "", false,
         unprocessable("missing mandatory field 'data'")},
        {"data array", R"({"data":[]})", "widget", "", false,
         unprocessable("missing mandatory field 'data'")},
        {"data text", R"({"data":"x"})", "widget", "", false,
         unprocessable("missing mandatory field 'data'")},
        {"other id", R"({"data":{"type":"widget","id":"b"}})", "widget", "a", false,
         unprocessable("field 'data.id' doesn't match with query")},
        {"missing id", R"({"data":{"type":"widget"}})", "widget", "a", false,
         unprocessable("missing mandatory field 'data.id'")},
        {"missing type", R"({"data":{"attributes":{}}})", "widget", "", false,
         unprocessable("missing mandatory field 'data.type'")},
        {"type in other case", R"({"data":{"type":"Widget"}})", "widget", "", false,
         unprocessable("field 'data.type' doesn't match collection name")},
        {"attributes null", R"({"data":{"type":"widget","attributes":null}})", "widget", "", false,
         unprocessable("'data.attributes' MUST be of type object")},
        {"relationships list", R"({"data":{"type":"widget","relationships":[]}})", "widget", "",
         false, unprocessable("'data.relationships' MUST be of type object")},
        {"identifier without type",
         R"({"data":{"type":"widget","relationships":{"measurements":{"data":[{"type":"t","id":"1"},{"id":"2"}]}}}})",
         "widget", "", false, unprocessable("missing mandatory field 'data.type'")},
        {"identifier without id",
         R"({"data":{"type":"widget","relationships":{"versions":{"data":{"type":"t"}}}}})",
         "widget", "", false, unprocessable("missing mandatory field 'data.id'")},
        {"operator name", R"({"data":{"type":"widget","attributes":{"$set":1}}})", "widget", "",
         false, unprocessable("attribute name '$set' is not allowed")},
        {"dotted name", R"({"data":{"type":"widget","attributes":{"a.b":1}}})", "widget", "", false,
         unprocessable("attribute name 'a.b' is not allowed")},
        {"nested operator name", R"({"data":{"type":"widget","attributes":{"o":[{"$x":1}]}}})",
         "widget", "", false, unprocessable("attribute name '$x' is not allowed")},
        {"id attribute", R"({"data":{"type":"widget","attributes":{"_id":1}}})", "widget", "",
         false, linkAttribute("_id")},
        {"link attribute", R"({"data":{"type":"study","attributes":{"_versions":"oops"}}})",
         "study", "", false, linkAttribute("_versions")},
        {"underscore attribute", R"({"data":{"type":"widget","attributes":{"a":1,"_":2}}})",
         "widget", "", false, linkAttribute("_")},
        {"relationship named id",
         R"({"data":{"type":"widget","relationships":{"id":{"data":{"type":"t","id":"1"}}}}})",
         "widget", "", false, unprocessable("relationship name 'id' is not allowed")},
        {"dotted relationship name",
         R"({"data":{"type":"widget","relationships":{"a.b":{"data":null}}}})", "widget", "", false,
         unprocessable("relationship name 'a.b' is not allowed")},
        {"identifier with an operator in its id",
         R"({"data":{"type":"widget","relationships":{"versions":{"data":{"id":{"$gt":""},"type":"t","$set":1}}}}})",
         "widget", "", false, unprocessable("identifier member name '$gt' is not allowed")},
        {"identifier with a dotted name in its type",
         R"({"data":{"type":"widget","relationships":{"measurements":{"data":[{"id":"1","type":[{"a.b":1}]}]}}}})",
         "widget", "", false, unprocessable("identifier member name 'a.b' is not allowed")},
        // Links fit the fields the data model gives the collection.
        {"no link field of the collection",
         R"({"data":{"type":"widget","relationships":{"widgets":{"data":[]}}}})", "widget", "",
         false, refusal(400, "'_widgets' is no link field of a widget")},
        {"one identifier for a list",
         R"({"data":{"type":"widget","relationships":{"measurements":{"data":{"type":"measurement","id":"1"}}}}})",
         "widget", "", false,
         refusal(400, "'_measurements' of a widget takes a list of resource identifiers")},
        {"a list for one link",
         R"({"data":{"type":"widget","relationships":{"versions":{"data":[]}}}})", "widget", "",
         false, refusal(400, "'_version' of a widget takes one resource identifier or null")},
        {"text for one link",
         R"({"data":{"type":"element","relationships":{"reference-point":{"data":"x"}}}})",
         "element", "", false,
         refusal(400, "'_reference-point' of an element takes one resource identifier or null")},
        // An attribute the data model reads has the type it reads.
        {"enabled as a text",
         R"({"data":{"type":"scheduled-event","attributes":{"enabled":"yes"}}})", "scheduled-event",
         "", false, refusal(400, "'enabled' of a scheduled-event takes a boolean")},
        {"enabled as a number",
         R"({"data":{"type":"unscheduled-event","attributes":{"enabled":1}}})", "unscheduled-event",
         "", false, refusal(400, "'enabled' of an unscheduled-event takes a boolean")},
        {"edc-information as a text",
         R"({"data":{"type":"scheduled-event","attributes":{"edc-information":"x"}}})",
         "scheduled-event", "", false,
         refusal(400, "'edc-information' of a scheduled-event takes an object or null")},
        {"execution-time as a text",
         R"({"data":{"type":"scheduled-event","attributes":{"execution-time":"abc"}}})",
         "scheduled-event", "", false,
         refusal(400, "'execution-time' of a scheduled-event takes an integer")},
        {"execution-time beyond 32 bits",
         R"({"data":{"type":"scheduled-event","attributes":{"execution-time":2147483648}}})",
         "scheduled-event", "", false,
         refusal(400, "'execution-time' of a scheduled-event takes an integer")},
        {"number as null", R"({"data":{"type":"element","attributes":{"number":null}}})", "element",
         "", false, refusal(400, "'number' of an element takes an integer from 0 to 4294967295")},
        {"sequence as a boolean", R"({"data":{"type":"widget","attributes":{"sequence":true}}})",
         "widget", "", false,
         refusal(400, "'sequence' of a widget takes an integer from 0 to 4294967295")},
        {"sequence as a fraction", R"({"data":{"type":"widget","attributes":{"sequence":1.5}}})",
         "widget", "", false,
         refusal(400, "'sequence' of a widget takes an integer from 0 to 4294967295")},
        // A text the data model parses has its form, an integer the range it reads.
        {"a branch that is no hexadecimal number",
         R"({"data":{"type":"unscheduled-event","attributes":{"branch":"zz"}}})",
         "unscheduled-event", "", false,
         refusal(400, "'branch' of an unscheduled-event takes a hexadecimal text")},
        {"a branch beyond 32 bits",
         R"({"data":{"type":"widget","attributes":{"branch":"0x100000000"}}})", "widget", "", false,
         refusal(400, "'branch' of a widget takes a hexadecimal text")},
        {"an empty branch", R"({"data":{"type":"schedule","attributes":{"branch":""}}})",
         "schedule", "", false, refusal(400, "'branch' of a schedule takes a hexadecimal text")},
        {"a negative number", R"({"data":{"type":"scheduled-event","attributes":{"number":-1}}})",
         "scheduled-event", "", false,
         refusal(400, "'number' of a scheduled-event takes an integer from 0 to 4294967295")},
        {"a number beyond 32 bits",
         R"({"data":{"type":"scheduled-event","attributes":{"number":4294967296}}})",
         "scheduled-event", "", false,
         refusal(400, "'number' of a scheduled-event takes an integer from 0 to 4294967295")},
        {"a negative sequence", R"({"data":{"type":"measurement","attributes":{"sequence":-5}}})",
         "measurement", "", false,
         refusal(400, "'sequence' of a measurement takes an integer from 0 to 4294967295")},
        {"a sequence beyond 32 bits",
         R"({"data":{"type":"element","attributes":{"sequence":99999999999}}})", "element", "",
         false, refusal(400, "'sequence' of an element takes an integer from 0 to 4294967295")},
        {"a version's state as null", R"({"data":{"type":"version","attributes":{"state":null}}})",
         "version", "", false, refusal(400, "'state' of a version takes a text")},
        {"a widget's type-information as an object",
         R"({"data":{"type":"widget","attributes":{"type-information":{}}}})", "widget", "", false,
         refusal(400, "'type-information' of a widget takes a list or null")},
        {"a measurement's type-information as a list",
         R"({"data":{"type":"measurement","attributes":{"type-information":[]}}})", "measurement",
         "", false, refusal(400, "'type-information' of a measurement takes an object or null")},
        {"a version's name as a number", R"({"data":{"type":"version","attributes":{"name":5}}})",
         "version", "", false, refusal(400, "'name' of a version takes a text or null")},
        {"too deep", R"({"data":{"type":"widget","attributes":)" + nested(63) + "}}", "widget", "",
         false, unprocessable("body nested deeper than 64 levels")},
    };
    for (const BodyCase& c : cases)
    {
        // A new helper for each case, since it holds the errors of a refused body, and isOk() and
        // toString() below must speak of this case alone.
        JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
        helper.reset();
        Poco::MongoDB::Document document;
        // The return value only tells accepted from refused. The reason for a refusal has to be
        // fetched from the helper, and the document is looked at only when the body was expected
        // to pass.
        const bool accepted =
            helper.bodyToDocument(Testing::parseBody(c.body), c.collection, document, c.expectedId);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (c.accepted)
        {
            // Comparing the layout also catches a wrong integer width or element order, which a
            // comparison of single values would let through: a "sequence" of 3 stored in 32 bits
            // would read sequence:16=3 and not sequence:18.
            EXPECT_EQ(Testing::layout(document), c.result) << c.what;
            EXPECT_TRUE(helper.isOk()) << c.what;
        }
        else
        {
            // The reply is compared as one text, so the order of its members and the exact title
            // count as well.
            EXPECT_EQ(helper.toString(), c.result) << c.what;
        }
    }
}

// The body is put together in memory and not parsed from JSON, so the name reaches
// bodyToDocument() exactly as written here.
TEST(JsonApiBody, NulInANameIsRefused)
{
    Struct attributes;
    // The length 3 is needed: without it the string would end at the NUL and the attribute would
    // be named "a", which is an allowed name.
    attributes.insert(std::string("a\0b", 3), 1);
    Struct data;
    data.insert("type", std::string("widget"));
    data.insert("attributes", attributes);
    Struct body;
    body.insert("data", data);
    JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
    Poco::MongoDB::Document document;
    EXPECT_FALSE(helper.bodyToDocument(body, "widget", document, ""));
    EXPECT_EQ(helper.getStatus(), 500);
    // The refused attribute leaves nothing behind in the document, so no half-written resource
    // remains here.
    EXPECT_TRUE(document.empty());
}

// These bodies give neither a document nor an error reply: the Poco exception leaves
// bodyToDocument(), and a caller has to be ready to catch it.
TEST(JsonApiBody, ValuesThatCannotBeConvertedThrow)
{
    // The integers lie one step outside the signed 32-bit range, 2147483648 above 2147483647 and
    // -2147483649 below -2147483648. They sit in free attributes; the typed "execution-time" with
    // the same 2147483648 is refused with a 400 reply instead of throwing.
    const struct
    {
        std::string body;
        std::string message;
    } cases[] = {
        {R"({"data":{"type":"widget","attributes":{"big":2147483648}}})", "Value too large."},
        {R"({"data":{"type":"widget","attributes":{"o":{"small":-2147483649}}}})",
         "Value too small."},
        {R"({"data":{"type":"widget","attributes":{"l":[2147483648]}}})", "Can not convert"},
        {R"({"data":{"type":null}})", "Can not convert empty value."},
        {R"({"data":{"type":"widget","relationships":{"a":"x"}}})", ""},
        {R"({"data":{"type":"widget","relationships":{"measurements":{"data":["x"]}}}})", ""},
    };
    for (const auto& c : cases)
    {
        JsonApiHelper helper("/api/config/studies", JsonApiHelper::Settings());
        // Fresh for each case, so that nothing written before an exception is carried into the
        // next one.
        Poco::MongoDB::Document document;
        try
        {
            helper.bodyToDocument(Testing::parseBody(c.body), "widget", document, "");
            // Reached only if nothing was thrown. It records a failure without leaving the loop,
            // so the remaining cases still run.
            ADD_FAILURE() << c.body;
        }
        catch (const Poco::Exception& e)
        {
            // A search within the text and not an equality, because displayText() puts the name of
            // the exception in front of its message.
            EXPECT_NE(e.displayText().find(c.message), std::string::npos)
                << c.body << ": " << e.displayText();
        }
    }
}

}  // namespace
