/*
 * Exercises DataModel::KeyVal, a map from text keys to Poco::Dynamic::Var values, at each of its
 * borders: BSON documents, JSON, text and plain doubles. The BSON tests fill a document or a map,
 * convert it with fromMongoDB or toMongoDB, and compare element names, type ids and the errors
 * that a LogCapture, created before the conversion, has gathered. Value kinds that cannot be
 * converted are left out with one logged error each instead of an exception. The later tests cover
 * replacement, copying, the sorted order of the entries and the agreement between number() and
 * text().
 */
#include <Poco/Dynamic/Struct.h>
#include <Poco/Format.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/KeyVal.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/LogCapture.h"

namespace
{

using Poco::MongoDB::Document;
using Poco::MongoDB::ElementTraits;

// The dereferenced result is copied into the return value before the temporary pointer goes away,
// so the caller holds a Document of its own.
Document roundTrip(Document& document)
{
    return *Testing::bsonRoundTrip(document);
}

// The stringifier's default indent of 0 gives one line without blanks, which the exact comparisons
// in the tests rely on.
std::string json(const Poco::JSON::Object::Ptr& object)
{
    std::ostringstream out;
    Poco::JSON::Stringifier::stringify(object, out);
    return out.str();
}

TEST(KeyValTest, ReadsScalarElementsWithTheirTypes)
{
    Document document;
    document.add("d", 1.5);
    // The casts choose the BSON type: ElementTraits has separate entries for 32-bit and 64-bit
    // integers, and the 64-bit value 5000000000 is past the range of the smaller one.
    document.add("i", static_cast<Poco::Int32>(7));
    document.add("l", static_cast<Poco::Int64>(5000000000LL));
    document.add("s", std::string("text"));
    document.add("b", true);
    document.add("s", std::string("again"));  // a name given twice reads its first value

    DataModel::KeyVal map;
    map.fromMongoDB(document);

    // A std::type_info cannot be copied, so the table refers to it; the objects typeid yields live
    // until the program ends, which keeps the references valid.
    const struct
    {
        std::string key;
        std::string text;
        const std::type_info& type;
    } expected[] = {
        {"d", "1.5", typeid(double)},
        {"i", "7", typeid(int)},
        {"l", "5000000000", typeid(Poco::Int64)},
        {"s", "text", typeid(std::string)},
        {"b", "true", typeid(bool)},
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.key);
        // With a text default the value is compared as text, which cannot tell an int 7 from a
        // 64-bit 7. The stored types are therefore checked separately in the visitor below.
        EXPECT_EQ(map.get(e.key, ""), e.text);
    }
    std::vector<std::string> keys;
    map.forEach(
        [&](const std::string& key, const Poco::Dynamic::Var& value)
        {
            keys.push_back(key);
            for (const auto& e : expected)
            {
                if (e.key == key)
                {
                    EXPECT_TRUE(value.type() == e.type) << key;
                }
            }
        });
    // Entries are visited in key order, not in the order d, i, l, s, b in which they were added,
    // and the doubled "s" gives a single entry.
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "d", "i", "l", "s"}));
}

TEST(KeyValTest, RefusesStructuredElementsWithOneLineEach)
{
    using namespace Poco::MongoDB;
    Document document;
    document.add("doc", Document::Ptr(new Document()));
    document.add("arr", Array::Ptr(new Array()));
    document.add("bin", Binary::Ptr(new Binary(std::string("xy"))));
    document.add("oid", ObjectId::Ptr(new ObjectId("5f1a2b3c4d5e6f7081920a1b")));
    document.add("date", Poco::Timestamp());
    document.add("null", NullValue());
    RegularExpression::Ptr regex = new RegularExpression("a.*", "i");
    document.add("regex", regex);
    JavaScriptCode::Ptr code = new JavaScriptCode();
    code->setCode("1");
    document.add("code", code);
    // The timestamp has no message naming its type; it ends in the general "unknown type" line,
    // the last one expected below.
    document.add("ts", BSONTimestamp());

    Testing::LogCapture log({"DataModel.KeyVal"});
    DataModel::KeyVal map;
    map.fromMongoDB(document);

    // None of the nine elements leaves an entry behind, not even one with an empty value.
    EXPECT_TRUE(map.empty());
    // The lines stand in the order in which the elements were added, so fromMongoDB must go
    // through the document from front to back.
    const std::vector<std::string> messages = {
        "KeyVal::fromMongoDB : Poco::MongoDB::Document type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::Array type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::Binary type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::ObjectId type not supported",
        "KeyVal::fromMongoDB : Poco::Timestamp type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::NullValue type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::RegularExpression type not supported",
        "KeyVal::fromMongoDB : Poco::MongoDB::JavaScriptCode type not supported",
        "KeyVal::fromMongoDB : unknown type not supported",
    };
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR), messages);
}

TEST(KeyValTest, WritesEachValueKindAsItsBsonType)
{
    // The prefixes a- to j- make the key order equal to the order of the calls, so the names and
    // errors expected below can be listed in that same order.
    DataModel::KeyVal map;
    map.set("a-bool", true);
    map.set("b-int", 7);
    map.set("c-int64", static_cast<Poco::Int64>(5000000000LL));
    map.set("d-small-int64", static_cast<Poco::Int64>(3));
    map.set("e-double", 0.5);
    map.set("f-string", std::string("kg"));
    map.set("g-unsigned", 12u);
    map.set("h-struct", Poco::Dynamic::Struct<std::string>());
    map.set("i-array", std::vector<Poco::Dynamic::Var>{1, 2});
    map.set("j-empty", Poco::Dynamic::Var());

    Testing::LogCapture log({"DataModel.KeyVal"});
    Document written;
    map.toMongoDB(written);
    Document document = roundTrip(written);

    std::vector<std::string> names;
    document.elementNames(names);
    // The struct, the array and the empty value are missing here: a value that cannot be written
    // is skipped, and the others are still stored.
    EXPECT_EQ(names, (std::vector<std::string>{"a-bool", "b-int", "c-int64", "d-small-int64",
                                               "e-double", "f-string", "g-unsigned"}));
    // The type follows the kind of the value held and not its size: the 64-bit 3 stays an Int64
    // although it would fit an Int32. The unsigned 12 is written as an Int32.
    const struct
    {
        std::string key;
        int type;
    } expected[] = {
        {"a-bool", ElementTraits<bool>::TypeId},
        {"b-int", ElementTraits<Poco::Int32>::TypeId},
        {"c-int64", ElementTraits<Poco::Int64>::TypeId},
        {"d-small-int64", ElementTraits<Poco::Int64>::TypeId},
        {"e-double", ElementTraits<double>::TypeId},
        {"f-string", ElementTraits<std::string>::TypeId},
        {"g-unsigned", ElementTraits<Poco::Int32>::TypeId},
    };
    for (const auto& e : expected)
    {
        SCOPED_TRACE(e.key);
        EXPECT_EQ(document.get(e.key)->type(), e.type);
    }
    EXPECT_EQ(document.get<Poco::Int64>("c-int64"), 5000000000LL);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{"KeyVal::toMongoDB : struct type not supported",
                                        "KeyVal::toMongoDB : array type not supported",
                                        "KeyVal::toMongoDB : emtpy type not supported"}));

    // A map read from a stored document can be stored again unchanged.
    DataModel::KeyVal reread;
    // The first store has already turned the unsigned 12 into an Int32, so the map read back holds
    // an int and writes the same element again.
    reread.fromMongoDB(document);
    Document again;
    reread.toMongoDB(again);
    EXPECT_EQ(again.toString(), document.toString());
}

TEST(KeyValTest, SetGetAndJson)
{
    DataModel::KeyVal map;
    EXPECT_EQ(json(map.toJSON()), "{}");
    EXPECT_EQ(map.get("missing", "fallback"), "fallback");
    // An empty Var cannot be converted to text, so using it as the default turns a missing key
    // into an exception instead of a fallback.
    EXPECT_THROW(map.get("missing", Poco::Dynamic::Var()), Poco::InvalidAccessException);

    map.set("unit", std::string("kg"));
    // Setting a key again replaces its value; the JSON below holds "unit" once, with "g".
    map.set("unit", std::string("g"));
    map.set("max", 200.0);
    map.set("single-line", false);
    EXPECT_EQ(map.get("unit", ""), "g");
    EXPECT_EQ(map.get("single-line", ""), "false");
    // The double 200.0 is written without a fraction, and the keys come out sorted although "unit"
    // was set first.
    EXPECT_EQ(json(map.toJSON()), R"({"max":200,"single-line":false,"unit":"g"})");

    // JSON has no NaN or infinity.
    DataModel::KeyVal odd;
    odd.set("nan", std::numeric_limits<double>::quiet_NaN());
    odd.set("inf", -std::numeric_limits<double>::infinity());
    // Both values become null, but their keys stay in the object.
    EXPECT_EQ(json(odd.toJSON()), R"({"inf":null,"nan":null})");

    // The copy must own its entries: changing "unit" to "lb" in it leaves "g" in the first map.
    DataModel::KeyVal copy = map;
    copy.set("unit", std::string("lb"));
    EXPECT_EQ(map.get("unit", ""), "g");
    // A value passed by name is copied, not taken.
    const Poco::Dynamic::Var kept = std::string("kept");
    copy.set("unit", kept);
    EXPECT_EQ(kept.toString(), "kept");
    EXPECT_EQ(copy.get("unit", ""), "kept");
    map.clear();
    EXPECT_TRUE(map.empty());
}

TEST(KeyValTest, EntriesKeepTheirValuesWhileTheMapGrowsAndShifts)
{
    // Each key goes before all others, so that every insertion moves every entry, and the
    // vector grows several times; the values are of each kind the map holds.
    DataModel::KeyVal map;
    std::vector<std::string> keys;
    const auto longText = [](const std::string& key)
    { return key + " text long enough to live on the heap"; };
    // Counting down puts each new key in front of the ones before it. The counter is unsigned, so
    // the loop has to stop at 0 before another decrement would wrap around.
    for (unsigned i = 30; i > 0; --i)
    {
        // The padding to two digits makes text order equal number order: "k09" sorts before "k10",
        // whereas "k9" would come after it.
        const std::string key = Poco::format("k%02u", i);
        // The remainder picks the kind, so the visitor can work it out again from the key: 30
        // gives a text, 29 an unsigned and 28 an int.
        if (i % 3 == 0)
            map.set(key, longText(key));
        else if (i % 3 == 1)
            map.set(key, static_cast<int>(i));
        else
            map.set(key, i);  // an unsigned, kept as the Var it was given as
        keys.insert(keys.begin(), key);
    }
    // 7 % 3 is 1, so this entry held an int; it now changes its kind in place and must not add a
    // second "k07".
    map.set("k07", 0.5);

    std::vector<std::string> visited;
    map.forEach(
        [&](const std::string& key, const Poco::Dynamic::Var& value)
        {
            visited.push_back(key);
            // Drops the "k" and reads the digits as decimal, so "08" gives 8.
            const auto i = static_cast<unsigned>(std::stoul(key.substr(1)));
            // This key has to be tested first, since its remainder would lead to extract<int>().
            // Unlike convert, extract throws unless the Var holds exactly the type asked for, so a
            // changed kind would fail here too.
            if (key == "k07")
                EXPECT_EQ(value.extract<double>(), 0.5);
            else if (i % 3 == 0)
                EXPECT_EQ(value.extract<std::string>(), longText(key));
            else if (i % 3 == 1)
                EXPECT_EQ(value.extract<int>(), static_cast<int>(i)) << key;
            else
                EXPECT_EQ(value.extract<unsigned>(), i) << key;
        });
    EXPECT_EQ(visited, keys);
}

// number() stands in for parsing text(): it must give the very double the text reads as (bit
// for bit), and leave to the text whatever does not read back as itself.
TEST(KeyValTest, NumberGivesWhatTheTextParsesTo)
{
    const double infinity = std::numeric_limits<double>::infinity();
    // The flag direct tells whether number() answers by itself. False does not mean that the text
    // is no number: the unsigned 12 and the text "1.5" can both be parsed, yet number() leaves
    // them to the caller.
    const struct
    {
        const char* what;
        Poco::Dynamic::Var value;
        bool direct;
    } cases[] = {
        {"double", 70.5, true},
        {"double whose shortest text has 17 digits", 0.1 + 0.2, true},
        {"zero", 0.0, true},
        {"negative zero, whose text is 0", -0.0, true},
        {"negative", -1e-7, true},
        {"largest double", std::numeric_limits<double>::max(), true},
        {"smallest normal double", std::numeric_limits<double>::min(), true},
        {"smallest subnormal double", std::numeric_limits<double>::denorm_min(), true},
        {"huge", 1e300, true},
        {"integral double past 2^53", 1e22, true},
        {"int", 7, true},
        {"smallest int", std::numeric_limits<int>::min(), true},
        {"64-bit integer", static_cast<Poco::Int64>(5000000000LL), true},
        {"64-bit integer a double cannot hold", static_cast<Poco::Int64>(9007199254740993LL), true},
        {"largest 64-bit integer", std::numeric_limits<Poco::Int64>::max(), true},
        {"smallest 64-bit integer", std::numeric_limits<Poco::Int64>::min(), true},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), false},
        {"infinity", infinity, false},
        {"negative infinity", -infinity, false},
        {"number as text", std::string("1.5"), false},
        {"text with a thousands separator", std::string("1,000.5"), false},
        {"text with blanks", std::string(" 2 "), false},
        {"empty text", std::string(), false},
        {"word", std::string("many"), false},
        {"boolean", true, false},
        {"unsigned", 12u, false},
        {"float", 1.5f, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        DataModel::KeyVal map;
        map.set("value", c.value);
        double parsed = 0;
        // The reference value comes from the text, with a point for decimals and a comma for
        // thousands. For 9007199254740993, which lies between two doubles, number() must round as
        // the parser does.
        const bool parses = Poco::NumberParser::tryParseFloat(map.text("value"), parsed, '.', ',');
        const std::optional<double> direct = map.number("value");
        // Asserts rather than expects, so a wrong answer ends the test at the first such case.
        ASSERT_EQ(direct.has_value(), c.direct);
        if (direct)
        {
            EXPECT_TRUE(parses) << map.text("value");
            // Comparing bits is stricter than ==, which takes 0.0 and -0.0 as equal. Negative zero
            // has the text "0", which parses to positive zero, so number() must drop the sign as
            // well.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(*direct), std::bit_cast<std::uint64_t>(parsed))
                << map.text("value");
        }
    }
    EXPECT_EQ(DataModel::KeyVal().number("missing"), std::nullopt);
    EXPECT_EQ(DataModel::KeyVal().text("missing"), "");
}

}  // namespace
