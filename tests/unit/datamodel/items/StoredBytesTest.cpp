/*
 * Fills a document from a table of cases, encodes it to bytes, and reads those bytes into two
 * items that start alike, one through the decoded document and one through a lookup on the bytes.
 * Each read is flattened into one text holding the id, the fields written back, or the exception,
 * followed by the log lines, so a single comparison covers them together. The item read from the
 * document is then written by both write paths and the bytes are compared. The last test skips
 * reading and sets values in memory, to reach kinds that stored bytes do not yield.
 */
#include <Poco/Dynamic/Struct.h>
#include <Poco/Exception.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/Widget.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"
#include "tests/support/LogCapture.h"

// The items that read their stored fields from the document's bytes (fromBson) must come out as
// those read from the decoded document (fromMongoDB): same fields, same id, same exception, same
// log lines, on ordinary and odd stored documents alike.
namespace
{

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::ScheduleElement;
using DataModel::Cfg::UnscheduledEvent;
using DataModel::Cfg::Widget;
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;
using Poco::MongoDB::NullValue;
using Poco::MongoDB::ObjectId;

// An ObjectId is given as 24 hexadecimal digits. The two ids differ, so a value taken from the
// wrong field or the wrong occurrence shows in the comparison.
const char* const storedId = "5f1e2d3c4b5a69788796a5b4";
const char* const versionId = "0123456789abcdef01234567";

Document::Ptr link(const std::string& type, const std::string& id)
{
    Document::Ptr made = new Document;
    made->add("type", type).add("id", id);
    return made;
}

// Names are stored in the order given, unsorted and possibly repeated. Each id is 23 letters plus
// the index, for example 'a' 23 times and then 0, which makes a 24-digit id as long as there are
// at most ten names.
Array::Ptr linkArray(const std::vector<std::string>& names)
{
    Array::Ptr array = new Array;
    for (std::size_t i = 0; i < names.size(); ++i)
        array->add(names[i], link("measurement", std::string(23, 'a') + std::to_string(i)));
    return array;
}

Document::Ptr scalars()
{
    Document::Ptr map = new Document;
    // The shifted value is 1099511627776, too large for 32 bits, so this map holds both integer
    // widths beside text, double and bool.
    map->add("text", std::string("words"))
        .add("int", 7)
        .add("long", static_cast<Poco::Int64>(1) << 40)
        .add("real", 2.5)
        .add("flag", true)
        .add("int", 8);  // a name given twice: the first value holds
    return map;
}

// A stored document of every field the three item classes read, each well formed.
Document& ordinary(Document& document)
{
    // add appends and does not replace, so a case that adds a name before calling this function
    // has its own value stored first. The sequence is 4294967299; cut to 32 bits it would read as
    // 3.
    document.add("_id", ObjectId::Ptr(new ObjectId(storedId)))
        .add("name", std::string("weight"))
        .add("description", std::string("in the morning"))
        .add("edc-information", scalars())
        .add("_version", link("version", versionId))
        .add("branch", std::string("0000000A"))
        .add("sequence", static_cast<Poco::Int64>(0x100000003))
        .add("type", std::string("NUMBER"))
        .add("type-information", scalars())
        .add("_link", link("widget", storedId))
        .add("time", std::string("2026-01-02T03:04:05Z"));
    Document::Ptr appInformation = new Document;
    appInformation->add("colour", std::string("red")).add("nested", scalars());
    document.add("app-information", appInformation);
    Document::Ptr condition = new Document;
    condition->add("measurement", std::string(storedId));
    document.add("condition", condition);
    // Position 1 is stored ahead of position 0, so stored order and numeric order differ here.
    document.add("_measurements", linkArray({"0000000001", "0000000000"}));
    document.add("_widgets", linkArray({"0000000000"})).add("enabled", false);
    Document::Ptr window = new Document;
    window->add("offset-start", -60).add("offset-end", 120);
    Document::Ptr notification = new Document;
    notification->add("sms", true).add("message", std::string("now"));
    document.add("window", window).add("notification", notification);
    document.add("execution-time", 30).add("reference-time", -5);
    // 4294967280 fits an unsigned 32-bit number but not a signed one, where it would turn into
    // -16.
    document.add("number", static_cast<Poco::Int64>(0xFFFFFFF0));
    document.add("_reference-point", link("scheduled-event", storedId));
    document.add("_scheduled-events", linkArray({"0000000000", "0000000001"}));
    return document;
}

// fill receives an empty document; what ends up in the trace of a failing comparison.
struct StoredCase
{
    const char* what;
    std::function<void(Document&)> fill;
};

// Built once, on the first call, and shared by the tests, so a fill function should create its
// nested documents anew and keep no state between runs.
const std::vector<StoredCase>& storedCases()
{
    static const std::vector<StoredCase> cases = {
        {"every field well formed", [](Document& d) { ordinary(d); }},
        {"no fields at all", [](Document&) {}},
        {"extra fields of every kind",
         [](Document& d)
         {
             ordinary(d).add("extra", Poco::MongoDB::Binary::Ptr(new Poco::MongoDB::Binary("ab")));
             d.add("more", Poco::Timestamp(1000)).add("nothing", NullValue());
         }},
        {"names given twice, the first value holds",
         [](Document& d)
         {
             // These must come before ordinary(), whose values for the same names are then the
             // second occurrences. The sequence differs in width too: a 32-bit 4 here, a 64-bit
             // number there.
             d.add("_id", ObjectId::Ptr(new ObjectId(versionId)));
             d.add("name", std::string("first")).add("type", std::string("BOOL"));
             d.add("sequence", 4).add("time", std::string("first"));
             ordinary(d);
         }},
        {"nulls everywhere",
         [](Document& d)
         {
             // The same names that ordinary() writes. A field added there needs its name here as
             // well, or its null goes untested.
             for (const char* name : {"_id",
                                      "name",
                                      "description",
                                      "edc-information",
                                      "_version",
                                      "branch",
                                      "sequence",
                                      "type",
                                      "type-information",
                                      "_link",
                                      "time",
                                      "app-information",
                                      "condition",
                                      "_measurements",
                                      "_widgets",
                                      "enabled",
                                      "window",
                                      "notification",
                                      "execution-time",
                                      "reference-time",
                                      "number",
                                      "_reference-point",
                                      "_scheduled-events"})
                 d.add(name, NullValue());
         }},
        {"wrong scalar types",
         [](Document& d)
         {
             // Several values are near misses: the id as text, the sequence as the double 2.0, the
             // execution time as a 64-bit 3. If one reader converted such a value and the other
             // refused it, the outcomes would differ.
             d.add("_id", std::string(storedId)).add("name", 5).add("description", true);
             d.add("branch", 10).add("sequence", 2.0).add("type", 3).add("time", 1.5);
             d.add("_measurements", std::string("none")).add("app-information", 1);
             d.add("enabled", 1).add("window", true).add("execution-time", Poco::Int64(3));
             d.add("reference-time", 2.0).add("number", 7);
             d.add("_reference-point", 1).add("_scheduled-events", std::string("none"));
         }},
        {"a 32-bit sequence and a negative occasion number",
         [](Document& d) { d.add("sequence", -2).add("number", Poco::Int64(-4)); }},
        {"a branch that is not hexadecimal",
         [](Document& d) { d.add("branch", std::string("xyz")); }},
        {"a version link without id",
         [](Document& d)
         {
             Document::Ptr version = new Document;
             version->add("type", std::string("version"));
             d.add("_version", version);
         }},
        {"a version link whose id is no text",
         [](Document& d)
         {
             // Differs from the case above in that the id is present but holds a number, so
             // finding the name is not enough.
             Document::Ptr version = new Document;
             version->add("type", std::string("version")).add("id", 12);
             d.add("_version", version);
         }},
        {"a version given as an array", [](Document& d) { d.add("_version", linkArray({"0"})); }},
        {"an audit link without type",
         [](Document& d)
         {
             Document::Ptr only = new Document;
             only->add("id", std::string(storedId));
             d.add("_link", only);
         }},
        {"maps holding types they refuse",
         [](Document& d)
         {
             Document::Ptr map = new Document;
             map->add("when", Poco::Timestamp(0))
                 .add("sub", scalars())
                 .add("list", Array::Ptr(new Array));
             // The text entry comes last, after the other kinds, so both readers must agree on
             // whether an entry that follows a refused one is kept. The same map then serves two
             // fields.
             map->add("none", NullValue()).add("ok", std::string("kept"));
             d.add("edc-information", map).add("type-information", map);
         }},
        {"a widget's link array in numeric order with plain and padded names",
         [](Document& d) {
             // As text "10" sorts before "9", as a number after it; "0000000002" is 2 with
             // padding, "x" is no number and "9" occurs twice. Both readers must settle order and
             // duplicates alike.
             d.add("_measurements", linkArray({"10", "9", "0000000002", "x", "9"}));
         }},
        {"a widget's link array holding a text",
         [](Document& d)
         {
             // The good link comes first, so the text is met when one link has already been read.
             Array::Ptr array = linkArray({"0"});
             array->add("1", std::string("not a link"));
             d.add("_measurements", array);
         }},
        {"a widget's type information with empty positions and a map given twice",
         [](Document& d)
         {
             Array::Ptr array = new Array;
             // Position 1 is stored before 0 and again at the end, first with values and then
             // empty, so taking the wrong occurrence shows. Positions 3 to 9 are missing, and 10
             // holds a text instead of a map.
             array->add("1", scalars()).add("0", NullValue()).add("10", std::string("text"));
             array->add("2", scalars()).add("1", Document::Ptr(new Document));
             d.add("type-information", array);
         }},
    };
    return cases;
}

// What made did: its text, or the exception it threw, then the log lines it wrote.
std::string captured(const std::function<std::string()>& made)
{
    // The capture has to exist before made() runs, and its lines are added after the catch, so
    // what was logged ahead of an exception is compared too. Exceptions that are not Poco's pass
    // through and fail the test.
    Testing::LogCapture log("DataModel.KeyVal");
    std::string result;
    try
    {
        result = made();
    }
    catch (const Poco::Exception& e)
    {
        result = std::string(e.className()) + ": " + e.displayText();
    }
    for (const auto& line : log.lines())
        result += "\n" + line.logger + ": " + line.text;
    return result;
}

// What a read did: the id and the stored form of the item read, or the exception.
template <class Item>
std::string outcome(Item& item, const std::function<void(Item&)>& read)
{
    // Writing the item back happens inside the captured call, so an exception or log line from
    // toMongoDB counts as part of the outcome. The result starts with the id, a space and the
    // document's text.
    return captured(
        [&]
        {
            read(item);
            Document stored;
            item.toMongoDB(stored);
            return item.currentId() + " " + stored.toString();
        });
}

// The item's fields written as bytes must be those of its encoded toMongoDB document.
void expectSameWrites(DataModel::Cfg::CollectionItem& item)
{
    // Both sides go through captured(), so a value that cannot be written passes when both ways
    // throw the same exception with the same text.
    const std::string expected = captured(
        [&]
        {
            Document fields;
            item.toMongoDB(fields);
            return Mongo::BsonCodec::encode(fields);
        });
    const std::string written = captured(
        [&]
        {
            std::string bytes;
            Mongo::BsonWriter writer(bytes);
            item.toBson(writer);
            // The bytes are taken only after finish(). They can contain zeros, which does no harm
            // because std::string compares by length.
            writer.finish();
            return bytes;
        });
    EXPECT_EQ(written, expected);
}

// Item needs create, copyTo, both read methods and both write methods, since one body serves the
// different item classes.
template <class Item>
void expectSameReads(const char* kind)
{
    for (const StoredCase& stored : storedCases())
    {
        SCOPED_TRACE(std::string(kind) + ": " + stored.what);
        Document document;
        stored.fill(document);
        const std::string bytes = Mongo::BsonCodec::encode(document);
        Database database("study");
        // Both items start alike: no id, and an audit entry's time of creation in common.
        auto fromDocument = Item::create(&database);
        // Copying the item onto itself sends it through copyTo as well, so neither item keeps
        // something from create that the other has lost.
        fromDocument->copyTo(*fromDocument);
        auto fromBytes = Item::create(&database);
        fromDocument->copyTo(*fromBytes);

        // Decodes the encoded bytes instead of reading the document built above, so whatever
        // encoding does to a value affects both reads equally.
        const std::string expected = outcome<Item>(
            *fromDocument, [&](Item& item) { item.fromMongoDB(*Mongo::BsonCodec::decode(bytes)); });
        const std::string read = outcome<Item>(
            *fromBytes,
            [&](Item& item)
            {
                // The view is made from a pointer and a length into bytes, so bytes has to stay
                // unchanged and alive until the read is over.
                Mongo::BsonLookup fields(Mongo::BsonView::checked(bytes.data(), bytes.size()));
                item.fromBson(fields);
            });
        EXPECT_EQ(read, expected);
        // Runs even when the read threw, and then compares the two writes of whatever state the
        // failed read left behind.
        expectSameWrites(*fromDocument);
    }
}

TEST(StoredBytes, MeasurementsReadAndWriteAsThroughTheirDocuments)
{
    expectSameReads<Measurement>("measurement");
}

TEST(StoredBytes, WidgetsReadAndWriteAsThroughTheirDocuments)
{
    expectSameReads<Widget>("widget");
}

TEST(StoredBytes, AuditEntriesReadAndWriteAsThroughTheirDocuments)
{
    expectSameReads<AuditEntry>("audit entry");
}

TEST(StoredBytes, EventsReadAndWriteAsThroughTheirDocuments)
{
    expectSameReads<ScheduledEvent>("scheduled event");
    expectSameReads<UnscheduledEvent>("unscheduled event");
}

TEST(StoredBytes, OtherItemsGoThroughTheirDocuments)
{
    expectSameReads<ScheduleElement>("schedule element");
}

TEST(StoredBytes, MapValuesOfEveryKindAreWrittenAsTheirDocumentsEncodeThem)
{
    // BSON has no 8-bit, unsigned 64-bit, float or character type, so values like these reach an
    // item through its setters and not from a stored document.
    Poco::DynamicStruct structure;
    structure.insert("a", 1);
    const std::vector<std::pair<const char*, Poco::Dynamic::Var>> values = {
        {"empty", Poco::Dynamic::Var()},
        {"8-bit", Poco::Int8(-3)},
        {"small unsigned 64-bit", Poco::UInt64(5)},
        {"large unsigned 64-bit", Poco::UInt64(1) << 40},
        {"unsigned 64-bit past the signed range", std::numeric_limits<Poco::UInt64>::max()},
        {"float", 1.5f},
        {"character", 'c'},
        {"array", std::vector<Poco::Dynamic::Var>{1, 2}},
        {"structure", structure},
    };
    for (const auto& [what, value] : values)
    {
        SCOPED_TRACE(what);
        Database database("study");
        auto measurement = Measurement::create(&database);
        // The odd value sits in one map and a plain text in the other, so the comparison also
        // covers what is written around it.
        measurement->setTypeInformation("value", value);
        measurement->setEdcInformation("text", "kept");
        expectSameWrites(*measurement);
        // A widget's list of maps: a null position, then a map of the value.
        auto entries = std::make_shared<DataModel::KeyVal>();
        entries->set("value", value);
        auto widget = Widget::create(&database);
        widget->addMeasurementAt(1, measurement, entries);
        expectSameWrites(*widget);
    }
    Database database("study");
    auto named = Measurement::create(&database);
    // The length 3 is needed because the literal alone would end at the zero and give "a". BSON
    // ends a name with a zero byte, so this name cannot be stored whole, and both writers must
    // deal with it alike.
    named->setTypeInformation(std::string("a\0b", 3), 1);
    expectSameWrites(*named);
}

}  // namespace
