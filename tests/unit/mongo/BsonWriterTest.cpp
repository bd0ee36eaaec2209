#include <Poco/Exception.h>
#include <Poco/MongoDB/Array.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mongo/BsonCodec.h"
#include "mongo/BsonWriter.h"

// The writer's bytes must be those BsonCodec::encode gives for a document of the same elements,
// whatever the nesting, the sizes and what the output held before.
namespace
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

struct WrittenCase
{
    const char* what;
    std::function<void(Mongo::BsonWriter&)> write;
    std::function<void(Document&)> fill;
};

const std::string longText(300, 'x');

std::vector<WrittenCase> writtenCases()
{
    return {
        {"empty", [](Mongo::BsonWriter&) {}, [](Document&) {}},
        {"every scalar",
         [](Mongo::BsonWriter& w)
         {
             w.string("s", "text");
             w.string("", "");
             w.int32("i", -7);
             w.int64("l", Poco::Int64(1) << 40);
             w.number("d", -2.5);
             w.boolean("t", true);
             w.boolean("f", false);
             w.null("n");
         },
         [](Document& d)
         {
             d.add("s", std::string("text")).add("", std::string()).add("i", -7);
             d.add("l", Poco::Int64(1) << 40).add("d", -2.5).add("t", true).add("f", false);
             d.add("n", Poco::MongoDB::NullValue());
         }},
        {"nested three deep, empty ones among them",
         [](Mongo::BsonWriter& w)
         {
             w.beginDocument("a");
             w.beginArray("b");
             w.beginDocument("0");
             w.string("deep", longText);
             w.end();
             w.beginDocument("1");
             w.end();
             w.end();
             w.int32("after", 1);
             w.end();
             w.beginArray("empty");
             w.end();
             w.string("last", longText);
         },
         [](Document& d)
         {
             Document::Ptr deep = new Document;
             deep->add("deep", longText);
             Array::Ptr b = new Array;
             b->add("0", deep).add("1", Document::Ptr(new Document));
             Document::Ptr a = new Document;
             a->add("b", b).add("after", 1);
             d.add("a", a).add("empty", Array::Ptr(new Array)).add("last", longText);
         }},
        {"encoded documents and their elements",
         [](Mongo::BsonWriter& w)
         {
             const std::string inner =
                 Mongo::BsonCodec::encode(Document().add("x", 1).add("y", longText));
             w.document("whole", inner);
             w.elementsOf(inner);
             w.document("none", Mongo::BsonCodec::encode(Document()));
         },
         [](Document& d)
         {
             Document::Ptr inner = new Document;
             inner->add("x", 1).add("y", longText);
             d.add("whole", inner).add("x", 1).add("y", longText);
             d.add("none", Document::Ptr(new Document));
         }},
    };
}

// An end for every begin, no more, before finish: otherwise the bytes would be no document.
TEST(BsonWriter, RefusesUnbalancedEnds)
{
    const std::vector<std::pair<const char*, std::function<void(Mongo::BsonWriter&)>>> cases{
        {"a document left open", [](Mongo::BsonWriter& w) { w.beginDocument("a"); }},
        {"an array left open inside a closed one",
         [](Mongo::BsonWriter& w)
         {
             w.beginDocument("a");
             w.end();
             w.beginDocument("b");
             w.beginArray("c");
             w.end();
         }},
        {"an end too many",
         [](Mongo::BsonWriter& w)
         {
             w.beginArray("a");
             w.end();
             w.end();
         }},
    };
    for (const auto& [what, write] : cases)
    {
        SCOPED_TRACE(what);
        std::string out;
        Mongo::BsonWriter writer(out);
        EXPECT_THROW(
            {
                write(writer);
                writer.finish();
            },
            Poco::IllegalStateException);
    }
}

TEST(BsonWriter, WritesTheBytesOfTheEncodedDocument)
{
    for (const WrittenCase& written : writtenCases())
    {
        SCOPED_TRACE(written.what);
        Document document;
        written.fill(document);
        const std::string expected = Mongo::BsonCodec::encode(document);
        // Into an empty output, after bytes already there, and once more into the same
        // output cleared (its room, with the old bytes in it, reused).
        for (const std::string& before : {std::string(), std::string("held")})
        {
            std::string out = before;
            for (const std::string& expectedOut : {before + expected, expected})
            {
                Mongo::BsonWriter writer(out);
                written.write(writer);
                writer.finish();
                EXPECT_EQ(out, expectedOut) << before;
                out.clear();
            }
        }
    }
}

}  // namespace
