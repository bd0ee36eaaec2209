/*
 * Tests Generic and Condition, which hold a JSON object that is loaded from and saved to BSON.
 * Most conditions here are made by conditionFrom(), so they have been through storage, and
 * textOf() gives the sorted JSON text that the tests compare. Collecting and remapping ids go
 * through nested objects and arrays, copies must share nothing with their source, and a condition
 * that was never loaded throws on most operations. The last tests look at the types that survive a
 * round trip and at walk(), which hands values to a visitor as text.
 */
#include <Poco/DateTime.h>
#include <Poco/MongoDB/Element.h>
#include <gtest/gtest.h>

#include "datamodel/Generic.h"
#include "tests/support/JsonText.h"

namespace
{

using DataModel::Condition;
using DataModel::Generic;
using Poco::MongoDB::Document;

// A condition as it is loaded: the JSON text stored as BSON, then read back.
Condition conditionFrom(const std::string& jsonText)
{
    Document stored;
    Generic::objectToBson(Testing::parseObject(jsonText), stored);
    Condition condition;
    condition.fromMongoDB(stored);
    return condition;
}

std::string textOf(const Generic& generic)
{
    return Testing::jsonText(generic.object());
}

TEST(Condition, CollectsMeasurementIdsAtEveryDepthInWalkOrder)
{
    const auto condition = conditionFrom(
        R"({"measurement":"m4","and":[{"measurement":"m2"},{"not":{"measurement":"m3"}}],)"
        R"("ids":["m9","m8"],"a":{"measurement":5}})");
    std::vector<std::string> ids = {"earlier"};
    // The result is the size of the whole list and not the number added: one entry already there
    // plus four found gives 5. The number 5 is collected as the text "5".
    EXPECT_EQ(condition.collectMeasurementIds(ids), 5u);
    // "a" sorts before "and" and "measurement"; plain strings in arrays are never collected.
    EXPECT_EQ(ids, (std::vector<std::string>{"earlier", "5", "m2", "m3", "m4"}));

    std::vector<std::string> none = {"kept"};
    // An object without members is valid and adds nothing, so the size stays at the one entry
    // given.
    EXPECT_EQ(conditionFrom("{}").collectMeasurementIds(none), 1u);
}

TEST(Condition, RemapRewritesTheFiveIdKeysInPlaceAndKeepsValueKinds)
{
    // "other", "Measurement" with a capital and the bare "m1" in the list all hold a mapped id,
    // but not under one of the five keys, so they must stay as they are.
    auto condition = conditionFrom(
        R"({"measurement":"m1","schedule":"s1","element":"e1","scheduledEvent":"v1",)"
        R"("unscheduledEvent":"u1","other":"m1","list":[{"measurement":"m1"},"m1"],)"
        R"("nested":{"measurement":"unmapped","Measurement":"m1"},"number":{"measurement":5}})");
    const std::string before = textOf(condition);

    condition.remapIds({});
    EXPECT_EQ(textOf(condition), before);

    // Ids are looked up as text, so the number 5 matches the key "5"; its replacement "6" is
    // stored as a number again. "unmapped" has no entry and is kept.
    condition.remapIds(
        {{"m1", "M1"}, {"s1", "S1"}, {"e1", "E1"}, {"v1", "V1"}, {"u1", "U1"}, {"5", "6"}});
    EXPECT_EQ(textOf(condition),
              R"({"element":"E1","list":[{"measurement":"M1"},"m1"],"measurement":"M1",)"
              R"("nested":{"Measurement":"m1","measurement":"unmapped"},)"
              R"("number":{"measurement":6},"other":"m1","schedule":"S1",)"
              R"("scheduledEvent":"V1","unscheduledEvent":"U1"})");
}

TEST(Condition, CopyAndAssignmentAreIndependentOfTheSource)
{
    // The id also sits in a nested object and in an array, so a copy that shared its inner objects
    // would change the source when remapped.
    const auto source = conditionFrom(
        R"({"measurement":"m1","all":[{"measurement":"m1"}],"inner":{"measurement":"m1"}})");
    const std::string before = textOf(source);

    Condition copy(source);
    copy.remapIds({{"m1", "M1"}});
    EXPECT_EQ(textOf(source), before);
    EXPECT_EQ(textOf(copy),
              R"({"all":[{"measurement":"M1"}],"inner":{"measurement":"M1"},"measurement":"M1"})");

    Condition assigned = conditionFrom(R"({"x":1})");
    assigned = source;
    assigned.remapIds({{"m1", "M2"}});
    EXPECT_EQ(textOf(source), before);

    // The braces matter: with parentheses this line would declare a function and create no object.
    Condition fromGeneric{Generic(source)};
    EXPECT_EQ(textOf(fromGeneric), before);
}

TEST(Condition, OperationsOnAnEmptyDocumentThrowNullPointer)
{
    Condition empty;
    std::vector<std::string> ids;
    // A default-constructed Condition holds no object at all, which differs from one loaded from
    // "{}", where collecting works.
    EXPECT_THROW(Condition{empty}, Poco::NullPointerException);
    EXPECT_THROW(empty.collectMeasurementIds(ids), Poco::NullPointerException);
    EXPECT_THROW(empty.remapIds({}), Poco::NullPointerException);

    Condition held = conditionFrom(R"({"measurement":"m1"})");
    // The failed assignment must leave the target as it was, which the next check confirms.
    EXPECT_THROW(held = empty, Poco::NullPointerException);
    EXPECT_EQ(textOf(held), R"({"measurement":"m1"})");

    Document document;
    // Saving is the exception: it writes nothing and does not throw.
    empty.toMongoDB(document);
    EXPECT_TRUE(document.empty());
}

TEST(Generic, StoredDocumentRoundTripKeepsKindsArrayNamesAndDates)
{
    Document stored;
    stored.add("wide", static_cast<Poco::Int64>(5000000000LL));
    stored.add("when", Poco::DateTime(2016, 5, 12, 10, 20, 30).timestamp());
    stored.add("none", Poco::MongoDB::NullValue());
    stored.add("ratio", 0.25);
    stored.add("flag", false);
    Poco::MongoDB::Array::Ptr list = new Poco::MongoDB::Array;
    Document::Ptr first = new Document;
    first->add("measurement", std::string("m1"));
    list->add("0000000000", first);
    list->add("0000000001", static_cast<Poco::Int32>(3));
    stored.add("list", list);

    Generic generic;
    generic.fromMongoDB(stored);
    Document written;
    generic.toMongoDB(written);

    std::vector<std::string> names;
    written.elementNames(names);
    // The names come back sorted and not in the order they were added, so code that relies on
    // stored order cannot use this round trip.
    EXPECT_EQ(names, (std::vector<std::string>{"flag", "list", "none", "ratio", "when", "wide"}));
    // The numbers are BSON type codes: 18 is a 64-bit integer, 9 a date, 10 null, 1 a double, 8 a
    // bool and 16 a 32-bit integer.
    EXPECT_EQ(written.get("wide")->type(), 18);
    EXPECT_EQ(written.get<Poco::Int64>("wide"), 5000000000LL);
    EXPECT_EQ(written.get("when")->type(), 9);
    EXPECT_EQ(written.get<Poco::Timestamp>("when"), stored.get<Poco::Timestamp>("when"));
    EXPECT_EQ(written.get("none")->type(), 10);
    EXPECT_EQ(written.get("ratio")->type(), 1);
    EXPECT_EQ(written.get("flag")->type(), 8);
    const auto writtenList = written.get<Poco::MongoDB::Array::Ptr>("list");
    std::vector<std::string> listNames;
    writtenList->elementNames(listNames);
    // Padded names such as "0000000001" are not kept; the array is renumbered from "0".
    EXPECT_EQ(listNames, (std::vector<std::string>{"0", "1"}));
    EXPECT_EQ(writtenList->get(1)->type(), 16);
}

TEST(Generic, IntegersOfOtherWidthsCannotBeStored)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    // The value 1 would fit either stored width, so the refusal depends on the type and not on the
    // size.
    object->set("count", static_cast<Poco::UInt64>(1));
    Document document;
    EXPECT_THROW(Generic::objectToBson(object, document), Poco::BadCastException);
}

TEST(Generic, WalkParsesChangedTextsBackIntoTheirKind)
{
    auto object = Testing::parseObject(R"({"b":true,"d":1.5,"i":2,"s":"x"})");
    Generic::walk(object,
                  [](const std::string& key, std::string& text)
                  {
                      // Each new text is parsed according to the old value's kind: "false" becomes
                      // a bool, and "1,000" becomes 1000 because Poco's number parser accepts
                      // thousands separators.
                      text = key == "b" ? "false" : key == "d" ? "2.5" : key == "i" ? "1,000" : "y";
                      return true;
                  });
    EXPECT_EQ(Testing::jsonText(object), R"({"b":false,"d":2.5,"i":1000,"s":"y"})");

    Generic::Visitor spoilNumbers = [](const std::string&, std::string& text)
    {
        // "abc" is no number, so parsing it back throws for the integer and for the double alike.
        text = "abc";
        return true;
    };
    EXPECT_THROW(Generic::walk(Testing::parseObject(R"({"i":2})"), spoilNumbers),
                 Poco::SyntaxException);
    EXPECT_THROW(Generic::walk(Testing::parseObject(R"({"d":2.5})"), spoilNumbers),
                 Poco::SyntaxException);
}

}  // namespace
