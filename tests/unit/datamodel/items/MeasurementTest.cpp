/*
 * Checks the data type codes of measurements and the type information, a set of named values, that
 * goes with each type. The factories create an item, fill in the entries its type needs and
 * register it with the Database whose pointer it keeps. The tests read the entries back through a
 * visitor, then store and load an item, reload it from incomplete documents and copy it. Enum
 * items differ from the others in that they take further entries through addEntry.
 */
#include <Poco/MongoDB/Element.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <typeinfo>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/LogCapture.h"

namespace
{

using DataModel::DataType;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using Poco::MongoDB::Document;

TEST(DataTypeTest, TextsOfTheCodes)
{
    // The codes just outside the range 0 to 7 are included to show that both sides give "UNKNOWN".
    const std::map<int, std::string> texts = {
        {-2, "UNKNOWN"}, {-1, "UNKNOWN"}, {0, "DATE"}, {1, "TIME"}, {2, "DATE_TIME"}, {3, "NUMBER"},
        {4, "BOOL"},     {5, "TEXT"},     {6, "BLOB"}, {7, "ENUM"}, {8, "UNKNOWN"}};
    for (const auto& [code, text] : texts)
    {
        SCOPED_TRACE(code);
        EXPECT_EQ(DataType(code).toString(), text);
        DataType parsed;
        parsed.fromString(text);
        // Codes outside the range do not survive the way through text: 8 becomes "UNKNOWN", which
        // reads as -1.
        EXPECT_EQ(parsed.code(), code >= 0 && code <= 7 ? code : -1);
    }
    // The match is exact: another case, a missing underscore or a leading blank is enough to give
    // -1.
    for (const std::string text : {"date_time", "DATETIME", " DATE", "UNKNOWN", ""})
    {
        // Starts from a valid code, so a fromString that left the object unchanged on failure
        // would be noticed.
        DataType parsed(3);
        parsed.fromString(text);
        EXPECT_EQ(parsed.code(), -1) << text;
    }
}

// Key -> (type, text) of every type-information entry.
std::map<std::string, std::pair<std::string, std::string>> entries(const Measurement& m)
{
    // Keyed by name, so comparisons do not depend on the order in which entries are visited.
    std::map<std::string, std::pair<std::string, std::string>> result;
    m.forEachTypeInformation(
        [&](const std::string& key, const Poco::Dynamic::Var& value)
        {
            const std::type_info& t = value.type();
            // Keeps the kind beside the text, since the int 80 and the text "80" would otherwise
            // look alike. A kind other than the three tested is reported as "string".
            const std::string kind = t == typeid(double) ? "double"
                                     : t == typeid(int)  ? "int"
                                     : t == typeid(bool) ? "bool"
                                                         : "string";
            result[key] = {kind, value.convert<std::string>()};
        });
    return result;
}

TEST(MeasurementTest, FactoriesSetDataTypeAndTypeInformation)
{
    // Declared before the items, which hold a plain pointer to it, so that it is destroyed after
    // them.
    Database database("study");
    using E = std::map<std::string, std::pair<std::string, std::string>>;
    // In the call of createNumber the 1 is the precision and the 70 the default. The whole numbers
    // 0, 200 and 70 are kept as doubles; only the precision stays an int.
    const struct
    {
        std::shared_ptr<Measurement> item;
        int type;
        E expected;
    } cases[] = {
        {Measurement::createDate(&database, "d", "", "dd.MM.yyyy"), 0,
         E{{"format", {"string", "dd.MM.yyyy"}}}},
        {Measurement::createTime(&database, "t", "", "HH:mm"), 1,
         E{{"format", {"string", "HH:mm"}}}},
        {Measurement::createDateTime(&database, "dt", "", "f"), 2, E{{"format", {"string", "f"}}}},
        {Measurement::createNumber(&database, "n", "", 0, 200, 0.5, 1, 70, "kg", ""), 3,
         E{{"minimum", {"double", "0"}},
           {"maximum", {"double", "200"}},
           {"step", {"double", "0.5"}},
           {"default", {"double", "70"}},
           {"unit", {"string", "kg"}},
           {"format", {"string", ""}},
           {"precision", {"int", "1"}}}},
        {Measurement::createBool(&database, "b", ""), 4,
         E{{"yes", {"string", "yes"}}, {"no", {"string", "no"}}}},
        {Measurement::createText(&database, "x", "", 80, true), 5,
         E{{"max-length", {"int", "80"}}, {"single-line", {"bool", "true"}}}},
        {Measurement::createBlob(&database, "bl", ""), 6, E{}},
        {Measurement::createEnum(&database, "e", ""), 7, E{}},
        {Measurement::create(&database), -1, E{}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.item->dataTypeName());
        EXPECT_EQ(c.item->dataType().code(), c.type);
        EXPECT_EQ(entries(*c.item), c.expected);
        // Compares the shared pointers themselves: the database must return the very item the
        // factory gave out, not an equal one.
        EXPECT_EQ(database.findMeasurementById(c.item->currentId()), c.item);
        EXPECT_EQ(c.item->database(), &database);
    }
}

TEST(MeasurementTest, AddEntryOnlyForEnums)
{
    Database database("study");
    auto list = Measurement::createEnum(&database, "e", "");
    list->addEntry("1", "first");
    // A repeated key replaces the text of the entry and adds no second one.
    list->addEntry("1", "again");
    EXPECT_EQ(
        entries(*list),
        (std::map<std::string, std::pair<std::string, std::string>>{{"1", {"string", "again"}}}));

    auto text = Measurement::createText(&database, "t", "", 10, false);
    Testing::LogCapture log({"DataModel.Cfg.Measurement"});
    text->addEntry("1", "first");
    // The refused call leaves just the two entries createText made, "max-length" and
    // "single-line".
    EXPECT_EQ(entries(*text).size(), 2u);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              std::vector<std::string>{"failed to addEntry for TEXT"});
}

TEST(MeasurementTest, DocumentRoundTripAndCopyIndependence)
{
    Database database("study");
    auto number =
        Measurement::createNumber(&database, "weight", "kg", 0, 200, 0.5, 1, 70, "kg", "");
    Document document;
    number->toMongoDB(document);
    auto stored = Testing::bsonRoundTrip(document);
    EXPECT_EQ(stored->get<std::string>("type"), "NUMBER");
    const auto& info = *stored->get<Document::Ptr>("type-information");
    EXPECT_EQ(info.get<double>("step"), 0.5);
    EXPECT_EQ(info.get<Poco::Int32>("precision"), 1);

    // The new item has the code -1 and no entries, so whatever matches below must have come from
    // the document.
    auto read = Measurement::create(&database);
    read->fromMongoDB(*stored);
    EXPECT_EQ(read->dataType().code(), 3);
    EXPECT_EQ(entries(*read), entries(*number));

    // Unknown types survive a store and a load; a mistyped type-information empties it.
    Document unknown;
    Measurement::create(&database)->toMongoDB(unknown);
    // An item without type information still writes the element, as a null.
    EXPECT_TRUE(unknown.isType<Poco::MongoDB::NullValue>("type-information"));
    Document replaced;
    replaced.add("type", std::string("UNKNOWN"));
    replaced.add("type-information", std::string("oops"));
    // The same item is loaded again while it holds the entries of the number, so the empty result
    // proves that the old ones are dropped.
    read->fromMongoDB(replaced);
    EXPECT_EQ(read->dataType().code(), -1);
    EXPECT_TRUE(entries(*read).empty());
    Document withoutType;
    // A document without a type is accepted and gives -1, with no exception.
    read->fromMongoDB(withoutType);
    EXPECT_EQ(read->dataType().code(), -1);

    auto copy = Measurement::create(&database);
    number->copyTo(*copy);
    // Changes the copy only; the "kg" read from the source afterwards shows that the two share no
    // type information.
    copy->setTypeInformation("unit", std::string("lb"));
    EXPECT_EQ(number->typeInformationValue("unit", ""), "kg");
    EXPECT_EQ(copy->dataType().code(), 3);
}

}  // namespace
