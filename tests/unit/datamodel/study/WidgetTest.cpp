/*
 * Tests widgets from their type codes up to the default widget made for a measurement. The first
 * tests cover which data types a widget accepts and how its two parallel lists, measurement ids
 * and type information, grow, are stored and are copied. The later ones call createForMeasurement,
 * which picks a widget type from the data type, derives the type information from the
 * measurement's and registers the widget in the database. They also pin how limits are parsed and
 * that a failed attempt registers nothing.
 */
#include <gtest/gtest.h>

#include <limits>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/Widget.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/JsonText.h"
#include "tests/support/LogCapture.h"

namespace
{

using namespace DataModel::Cfg;
using DataModel::DataType;
using DataModel::KeyVal;
using DataModel::WidgetType;

// Uses the constructor directly so that each data type can be made the same way, UNKNOWN included.
// The measurement must then be added to the database by hand.
std::shared_ptr<Measurement> measurementOfType(Database& database, int dataType)
{
    auto measurement = std::make_shared<Measurement>(&database, dataType, "m", "");
    database.addMeasurement(measurement);
    return measurement;
}

// Gives "null" for a missing object, so a table of expected texts can also state that there is no
// type information.
std::string typeInformationText(const std::shared_ptr<KeyVal>& typeInformation)
{
    return typeInformation ? Testing::jsonText(typeInformation->toJSON()) : "null";
}

TEST(WidgetType, TextsAndCodes)
{
    // A code in a known range but without a name of its own is reported the same way as -1.
    EXPECT_EQ(WidgetType(0x10004).toString(), "UNKNOWN");
    EXPECT_EQ(WidgetType(-1).toString(), "UNKNOWN");
    EXPECT_EQ(WidgetType(WidgetType::CALCULATE_BMI).toString(), "CALCULATE_BMI");
    for (const char* text : {"UNKNOWN", "", "dial_date", "DIAL_DATE "})
    {
        // Starts from a valid type to show that a failed parse resets the code to -1 and does not
        // keep the old one. Matching is exact: lower case or a trailing blank is enough to fail.
        WidgetType type(WidgetType::DIAL_DATE);
        type.fromString(text);
        EXPECT_EQ(type.code(), -1) << text;
    }
    WidgetType type;
    type.fromString("SLIDER_NUMBER");
    EXPECT_EQ(type.code(), 0x20003);
    // The family is the upper part of the code: 0x20003 belongs to 0x20000.
    EXPECT_EQ(type.family(), 0x20000);
    EXPECT_TRUE(WidgetType(WidgetType::CALCULATE_BMI).isComposite());
}

TEST(Widget, FamilyAcceptsOnlyFittingDataTypes)
{
    // Per widget type, the data types (-1 to 7) that addMeasurement accepts.
    const std::map<int, std::set<int>> accepted = {
        {WidgetType::DIAL_DATE, {DataType::DATE, DataType::TIME, DataType::DATE_TIME}},
        {WidgetType::DIAL_TIME, {DataType::DATE, DataType::TIME, DataType::DATE_TIME}},
        {WidgetType::DIAL_DATE_TIME, {DataType::DATE, DataType::TIME, DataType::DATE_TIME}},
        {WidgetType::KEYPAD_NUMBER, {DataType::NUMBER}},
        {WidgetType::SPINNER_NUMBER, {DataType::NUMBER}},
        {WidgetType::SLIDER_NUMBER, {DataType::NUMBER}},
        {WidgetType::HORIZONTAL_BUTTON_BOOL, {DataType::BOOL}},
        {WidgetType::FIELD_TEXT, {DataType::TEXT}},
        {WidgetType::FIELD_STRING, {DataType::TEXT}},
        {WidgetType::UNKNOWN_BLOB, {DataType::BLOB}},
        {WidgetType::CAMERA_IMAGE, {DataType::BLOB}},
        {WidgetType::DIAL_ENUM, {DataType::ENUM}},
        {WidgetType::CALCULATE_BMI, {DataType::UNKNOWN}},
        {WidgetType::UNKNOWN, {DataType::UNKNOWN}},
    };
    Database database("families");
    Testing::LogCapture log({"DataModel.Cfg.Widget"});
    // Counts the refusals so that the log can be checked at the end. With 14 widget types and 9
    // data types there are 126 attempts, of which 20 fit and 106 must be logged.
    std::size_t refused = 0;
    for (const auto& [widgetType, types] : accepted)
    {
        for (int dataType = DataType::UNKNOWN; dataType <= DataType::ENUM; ++dataType)
        {
            // A new widget for each pair keeps the expected size at either 0 or 1.
            auto widget = Widget::create(&database);
            widget->setWidgetType(widgetType);
            widget->addMeasurement(measurementOfType(database, dataType), nullptr);
            const bool fits = types.count(dataType) == 1;
            EXPECT_EQ(widget->measurementIds().size(), fits ? 1u : 0u)
                << WidgetType(widgetType).toString() << " / " << DataType(dataType).toString();
            refused += fits ? 0 : 1;
        }
    }
    EXPECT_EQ(log.count("event and widget type MUST be equal"), refused);
}

TEST(Widget, AddMeasurementAtGrowsBothListsWithEmptyPositions)
{
    Database database("positions");
    auto measurement = measurementOfType(database, DataType::NUMBER);
    auto typeInformation = std::make_shared<KeyVal>();
    typeInformation->set("unit", std::string("kg"));

    auto bmi = Widget::create(&database);
    bmi->setWidgetType(WidgetType::CALCULATE_BMI);
    // Position 2 in an empty widget makes both lists three long. The skipped positions hold an
    // empty id and a null pointer, which keeps the two lists aligned by index.
    bmi->addMeasurementAt(2, measurement, typeInformation);
    EXPECT_EQ(bmi->measurementIds(), (std::vector<std::string>{"", "", measurement->id()}));
    EXPECT_EQ(bmi->typeInformationList(),
              (std::vector<std::shared_ptr<KeyVal>>{nullptr, nullptr, typeInformation}));
    // Reading past the end gives the same empty values as an unfilled position, so a caller cannot
    // tell the two apart this way.
    EXPECT_EQ(bmi->measurementId(5), "");
    EXPECT_EQ(bmi->typeInformation(5), nullptr);
    EXPECT_EQ(bmi->indexOfMeasurement(measurement->id()), 2);
    EXPECT_EQ(bmi->indexOfMeasurement("absent"), -1);

    // A plain widget logs a position above 0 and stores the measurement all the same.
    Testing::LogCapture log({"DataModel.Cfg.Widget"});
    auto keypad = Widget::createKeypadNumber(&database, "keypad", "");
    keypad->addMeasurementAt(1, measurement, nullptr);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
              (std::vector<std::string>{
                  "[keypad] none composite widgets don't allow adding measurements on index [1]"}));
    EXPECT_EQ(keypad->measurementIds(), (std::vector<std::string>{"", measurement->id()}));
    // The keypad takes a BOOL measurement here without complaint: addMeasurementAt does not apply
    // the data type check of addMeasurement.
    auto other = measurementOfType(database, DataType::BOOL);
    // Position 0 exists already as a gap, so it is filled in place. The list keeps its length of
    // 2.
    keypad->addMeasurementAt(0, other, typeInformation);
    EXPECT_EQ(keypad->measurementId(0), other->id());
    EXPECT_EQ(keypad->typeInformation(0), typeInformation);

    // Null measurements are ignored by both methods, and the lists do not grow.
    keypad->addMeasurementAt(0, nullptr, nullptr);
    keypad->addMeasurement(nullptr, nullptr);
    EXPECT_EQ(keypad->measurementIds().size(), 2u);
}

TEST(Widget, DocumentRoundTripKeepsNullEntries)
{
    Database database("round-trip");
    auto first = measurementOfType(database, DataType::NUMBER);
    auto second = measurementOfType(database, DataType::NUMBER);
    auto typeInformation = std::make_shared<KeyVal>();
    typeInformation->set("unit", std::string("cm"));
    auto bmi = Widget::create(&database);
    bmi->setName("bmi");
    bmi->setWidgetType(WidgetType::CALCULATE_BMI);
    // The first type information is left null so that the round trip has to keep a gap in front of
    // a filled entry.
    bmi->addMeasurementAt(0, first, nullptr);
    bmi->addMeasurementAt(1, second, typeInformation);
    bmi->setCondition(Testing::conditionFrom(R"({"measurement":")" + first->id() + R"("})"));

    Poco::MongoDB::Document written;
    bmi->toMongoDB(written);
    EXPECT_EQ(written.get<std::string>("type"), "CALCULATE_BMI");
    // The count is stored as a 64-bit value next to the list itself.
    EXPECT_EQ(written.get<Poco::Int64>("number-of-measurements"), 2);
    EXPECT_EQ(written.get("app-information")->type(), 10);
    const auto storedTypeInformation = written.get<Poco::MongoDB::Array::Ptr>("type-information");
    std::vector<std::string> names;
    storedTypeInformation->elementNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{"0000000000", "0000000001"}));
    // The qualified call looks the element up by name. Array has its own get, which takes a
    // position and hides the one of Document. Type 10 is the BSON null, so the gap is written as
    // an element and not left out.
    EXPECT_EQ(storedTypeInformation->Document::get("0000000000")->type(), 10);

    auto read = Widget::create(&database);
    read->fromMongoDB(written);
    EXPECT_EQ(read->widgetType().code(), WidgetType::CALCULATE_BMI);
    EXPECT_EQ(read->measurementIds(), bmi->measurementIds());
    EXPECT_EQ(read->typeInformation(0), nullptr);
    EXPECT_EQ(typeInformationText(read->typeInformation(1)), R"({"unit":"cm"})");
    EXPECT_FALSE(read->hasAppInformation());
    // Conditions are compared as JSON text because the two widgets hold separate objects.
    EXPECT_EQ(Testing::jsonText(read->condition()->object()),
              Testing::jsonText(bmi->condition()->object()));

    // Without measurements both lists are written as nulls and read back empty.
    auto empty = Widget::create(&database);
    Poco::MongoDB::Document emptyWritten;
    empty->toMongoDB(emptyWritten);
    // A widget writes null for an empty list and accepts it on reading, whereas the required lists
    // of the other study items refuse null.
    EXPECT_EQ(emptyWritten.get("_measurements")->type(), 10);
    EXPECT_EQ(emptyWritten.get("type-information")->type(), 10);
    EXPECT_EQ(emptyWritten.get<Poco::Int64>("number-of-measurements"), 0);
    // Loads into the widget that was filled above, which shows that reading replaces the old
    // lists, condition and type and does not add to them.
    read->fromMongoDB(emptyWritten);
    EXPECT_TRUE(read->measurementIds().empty());
    EXPECT_TRUE(read->typeInformationList().empty());
    EXPECT_FALSE(read->hasCondition());
    EXPECT_EQ(read->widgetType().code(), WidgetType::UNKNOWN);

    Poco::MongoDB::Document badLink;
    Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
    // An element that is not a document cannot be a link, so reading fails instead of skipping it.
    links->add("0000000000", std::string("not a link"));
    badLink.add("_measurements", links);
    EXPECT_THROW(read->fromMongoDB(badLink), Poco::BadCastException);
}

// A copy takes over the pointers to the type information but gets its own condition. Code that
// edits the type information of a copy therefore changes the source as well.
TEST(Widget, CopySharesTypeInformationButNotDocuments)
{
    auto f = Testing::buildFixtureStudy();
    const auto& source = f.defaultWidgets[DataType::ENUM];
    auto copy = Widget::create(f.database.get());
    ASSERT_TRUE(source->copyTo(*copy));
    // The copy has no id yet, so it cannot be mistaken for the source.
    EXPECT_FALSE(copy->hasId());
    EXPECT_EQ(copy->measurementIds(), source->measurementIds());
    copy->typeInformation(0)->set("3", std::string("often"));
    EXPECT_EQ(source->typeInformation(0)->get("3", ""), "often");
    // The condition was cloned, so the source must still name its own measurement.
    copy->condition()->object()->set("measurement", std::string("other"));
    EXPECT_EQ(source->condition()->object()->getValue<std::string>("measurement"),
              f.measurements[DataType::BLOB]->id());
}

TEST(Widget, DefaultWidgetForEachDataType)
{
    // One measurement and the widget expected for it. The type information is compared as JSON
    // text, in which the keys appear in alphabetical order.
    struct Case
    {
        const char* what;
        std::function<std::shared_ptr<Measurement>(Database*)> make;
        int widgetType;
        const char* typeInformation;
    };
    // Covers the data types that have a default widget. Text has two outcomes: FIELD_STRING if it
    // is single-line, FIELD_TEXT if not.
    const std::vector<Case> cases = {
        {"date without format",
         [](Database* db) { return Measurement::createDate(db, "d", "D", ""); },
         WidgetType::DIAL_DATE, R"({"format":""})"},
        {"time", [](Database* db) { return Measurement::createTime(db, "t", "T", "HH:mm"); },
         WidgetType::DIAL_TIME, R"({"format":"HH:mm"})"},
        {"date and time",
         [](Database* db) { return Measurement::createDateTime(db, "dt", "DT", "yyyy"); },
         WidgetType::DIAL_DATE_TIME, R"({"format":"yyyy"})"},
        {"number",
         [](Database* db)
         { return Measurement::createNumber(db, "n", "N", 0, 300, 0.5, 1, 70, "kg", ""); },
         WidgetType::KEYPAD_NUMBER,
         R"({"default":70,"format":"","maximum":300,"minimum":0,"precision":1,"step":0.5,)"
         R"("unit":"kg"})"},
        {"bool",
         [](Database* db)
         {
             // The measurement's own text "ja" does not reach the widget, which gets "yes" and
             // "no" in any case.
             auto m = Measurement::createBool(db, "b", "B");
             m->setTypeInformation("yes", std::string("ja"));
             return m;
         },
         WidgetType::HORIZONTAL_BUTTON_BOOL, R"({"no":"no","yes":"yes"})"},
        {"single-line text",
         [](Database* db) { return Measurement::createText(db, "s", "S", 40, true); },
         WidgetType::FIELD_STRING, R"({"max-length":40,"single-line":true})"},
        {"text with TRUE and a blank",
         [](Database* db)
         {
             // With its trailing blank "TRUE " does not count as true, so the widget becomes a
             // multi-line field. "True" in the next case does count.
             auto m = Measurement::createText(db, "x", "X", 100, false);
             m->setTypeInformation("single-line", std::string("TRUE "));
             return m;
         },
         WidgetType::FIELD_TEXT, R"({"max-length":100,"single-line":false})"},
        {"text with the largest unsigned length",
         [](Database* db)
         {
             auto m = Measurement::createText(db, "l", "L", 0, false);
             // The length is parsed as an unsigned 32-bit number and kept as a signed one, so
             // 4294967295 shows up as -1.
             m->setTypeInformation("max-length", std::string("4294967295"));
             m->setTypeInformation("single-line", std::string("True"));
             return m;
         },
         WidgetType::FIELD_STRING, R"({"max-length":-1,"single-line":true})"},
        {"blob", [](Database* db) { return Measurement::createBlob(db, "p", "P"); },
         WidgetType::CAMERA_IMAGE, "null"},
        {"enum",
         [](Database* db)
         {
             auto m = Measurement::createEnum(db, "e", "E");
             m->addEntry("1", "one");
             return m;
         },
         WidgetType::DIAL_ENUM, R"({"1":"one"})"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Database database("defaults");
        auto measurement = c.make(&database);
        // Set before the widget is made, because the sequence is copied at that moment.
        measurement->setSequence(42);
        // Has to be paired with GetCapturedStdout. The empty result shows that no error was
        // printed for a supported type.
        testing::internal::CaptureStdout();
        auto widget = Widget::createForMeasurement(measurement);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(database.findWidgetById(widget->currentId()), widget);
        EXPECT_EQ(widget->widgetType().code(), c.widgetType);
        EXPECT_EQ(widget->measurementIds(), (std::vector<std::string>{measurement->id()}));
        EXPECT_EQ(typeInformationText(widget->typeInformation(0)), c.typeInformation);
        EXPECT_EQ(widget->name(), measurement->name());
        EXPECT_EQ(widget->description(), measurement->description());
        EXPECT_EQ(widget->sequence(), 42u);
        // Unlike the sequence, the branch is not set by this call.
        EXPECT_EQ(widget->branch(), 0u);
        if (c.widgetType == WidgetType::KEYPAD_NUMBER)
        {
            // The text would read 0 for an integer as well, so the stored type is checked
            // separately: limits are kept as double.
            EXPECT_EQ(widget->typeInformation(0)->toJSON()->get("minimum").type(), typeid(double));
        }
        if (c.widgetType == WidgetType::DIAL_ENUM)
        {
            // An entry added to the measurement afterwards must not appear in the widget, which
            // holds its own copy of the entries.
            measurement->addEntry("2", "two");
            EXPECT_EQ(typeInformationText(widget->typeInformation(0)), c.typeInformation);
        }
    }
}

TEST(Widget, NoDefaultWidgetForUnknownTypesOrBrokenLimits)
{
    Database database("no defaults");
    // Built without being added to the database, and with the one data type for which there is no
    // default widget. The result is a null pointer and a printed error, not an exception.
    auto unknown = std::make_shared<Measurement>(&database, DataType::UNKNOWN, "u", "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(Widget::createForMeasurement(unknown), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error: Unkown data-type received, unable to create widget\n"
              "     NO_DEFAULTS/measurement/_\n");

    auto number = Measurement::createNumber(&database, "n", "", 0, 1, 1, 0, 0, "", "");
    // With the type information cleared and only the minimum put back, the other limits are
    // missing. A missing limit is treated like an unreadable one and throws.
    number->typeInformation()->clear();
    number->setTypeInformation("minimum", 0.0);
    EXPECT_THROW(Widget::createForMeasurement(number), Poco::SyntaxException);
    auto text = Measurement::createText(&database, "t", "", 5, true);
    // The length is parsed as unsigned, so a minus sign makes it a syntax error and does not give
    // a negative length.
    text->setTypeInformation("max-length", std::string("-5"));
    EXPECT_THROW(Widget::createForMeasurement(text), Poco::SyntaxException);
    // Neither failure leaves a half-built widget behind.
    EXPECT_EQ(database.findWidgetIf([](const Widget&) { return true; }), nullptr);
}

// Each limit is turned into text first and that text is parsed as a double. What counts is
// therefore how a value prints, not the type it was stored with.
TEST(Widget, ANumberWidgetReadsEachLimitAsItsText)
{
    const double infinity = std::numeric_limits<double>::infinity();
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it becomes 9007199254740992. In
    // "1,000.5" the comma is taken as a thousands separator. The boolean true prints as "true" and
    // is no number, nor are nan and -inf accepted.
    const struct
    {
        Poco::Dynamic::Var step;
        const char* shown;  // the widget's step, or empty when the step reads as no number
        // The value as text. It names the case in the trace and must appear at the end of the
        // exception message.
        const char* text;
    } cases[] = {
        {0.25, "0.25", "0.25"},
        {-0.0, "0", "0"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {2, "2", "2"},
        {static_cast<Poco::Int64>(9007199254740993LL), "9.007199254740992e+15", "9007199254740993"},
        {std::string("1,000.5"), "1000.5", "1,000.5"},
        {std::numeric_limits<double>::quiet_NaN(), "", "nan"},
        {-infinity, "", "-inf"},
        {true, "", "true"},
        {std::string("many"), "", "many"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        Database database("limits");
        auto number = Measurement::createNumber(&database, "n", "", 0, 1, 1, 0, 0, "", "");
        // Replaces the valid step of 1, so that the step is the only limit that can fail.
        number->setTypeInformation("step", c.step);
        if (*c.shown == '\0')
        {
            // Written out with try and catch because the message is checked too, not only the
            // exception type. Without the explicit failure, a call that does not throw would pass
            // unnoticed.
            try
            {
                Widget::createForMeasurement(number);
                ADD_FAILURE() << "no exception";
            }
            catch (const Poco::SyntaxException& e)
            {
                EXPECT_EQ(
                    e.displayText(),
                    std::string("Syntax error: Not a valid floating-point number: ") + c.text);
            }
            continue;
        }
        auto widget = Widget::createForMeasurement(number);
        // Fatal, because the next line follows the pointer.
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(Testing::jsonText(widget->typeInformation(0)->toJSON()->get("step")), c.shown);
    }
}

}  // namespace
