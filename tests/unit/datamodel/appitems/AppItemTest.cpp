/*
 * Pins the JSON that values, events and widgets write through toJSON. jsonOf gives each a new Poco
 * object and returns its text, in which the keys are sorted by name, so the expected strings do
 * not follow the order of the setters. Conditions and app information are made from JSON texts by
 * Testing::conditionFrom. The last test passes an object that already has members, to show what
 * toJSON leaves alone and what it replaces.
 */
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "datamodel/AppItem.h"
#include "datamodel/Widget.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/JsonText.h"

namespace
{

using namespace DataModel::App;

// Takes any type whose toJSON fills an object and reports success. The check does not end the
// test, so the text is compared even after a failure.
template <class View>
std::string jsonOf(const View& view)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    EXPECT_TRUE(view.toJSON(*object));
    return Testing::jsonText(object);
}

TEST(AppValueTest, MarkersOfNoValueAreNullAndTheMimeTypeIsNotWritten)
{
    struct Case
    {
        std::string value;
        std::string json;
    };
    const std::vector<Case> cases = {
        {"?", R"({"id":"e1/m1","value":null})"},  {"!", R"({"id":"e1/m1","value":null})"},
        {"", R"({"id":"e1/m1","value":""})"},     {"72.5", R"({"id":"e1/m1","value":"72.5"})"},
        {"??", R"({"id":"e1/m1","value":"??"})"},
    };
    for (const auto& c : cases)
    {
        const Value value(c.value, "e1/m1", "image/png");
        EXPECT_EQ(jsonOf(value), c.json) << c.value;
        EXPECT_EQ(value.mimeType(), "image/png");
    }

    // The marker is judged when writing, not when constructing: after setValue the former "?" no
    // longer gives null.
    Value written("?", "e1/m1", "");
    written.setValue("3");
    written.setId("e1/m1/7");
    EXPECT_EQ(jsonOf(written), R"({"id":"e1/m1/7","value":"3"})");
}

TEST(AppEventTest, EachKindOfEventWritesItsOwnKeys)
{
    auto window = std::make_shared<DataModel::Window>(-60, 120);
    auto notification = std::make_shared<DataModel::Notification>();
    notification->setPush(true);
    notification->setMessage("Now");
    notification->setOffset(-15);
    const auto condition = Testing::conditionFrom(R"({"measurement":"m1"})");

    // Parts that were never set keep their keys with null, so a reader finds the same seven keys
    // in each scheduled event; the unset value is an empty text.
    const ScheduledEvent fresh("Visit 1", "first", "e1");
    EXPECT_EQ(jsonOf(fresh),
              R"({"condition":null,"description":"first","id":"e1","name":"Visit 1",)"
              R"("notification":null,"value":"","window":null})");

    ScheduledEvent filled("Visit 1", "first", "e1");
    filled.setWindow(window);
    filled.setNotification(notification);
    filled.setCondition(condition);
    filled.setValue("?");
    EXPECT_EQ(jsonOf(filled),
              R"({"condition":{"measurement":"m1"},"description":"first","id":"e1",)"
              R"("name":"Visit 1","notification":{"email":false,"message":"Now","offset":-15,)"
              R"("push":true,"sms":false},"value":null,"window":{"offset-end":120,)"
              R"("offset-start":-60}})");

    // This kind has no window or notification keys, and its value is written as it stands: "!"
    // comes out as a text here, where a Value would give null.
    UnscheduledEvent started("Unwell", "", "u1");
    started.setValue("!");
    EXPECT_EQ(jsonOf(started),
              R"({"condition":null,"description":"","id":"u1","name":"Unwell","value":"!"})");

    // The template writes its id twice, as "id" and as "template-id".
    UnscheduledEventTemplate offered("Unwell", "", "u1");
    offered.setCondition(condition);
    EXPECT_EQ(jsonOf(offered), R"({"condition":{"measurement":"m1"},"description":"","id":"u1",)"
                               R"("name":"Unwell","template-id":"u1","value":""})");
}

TEST(AppWidgetTest, AnEmptyWidgetWritesEveryKey)
{
    // A new widget has null for its missing documents but an empty array for its measurements, and
    // the type reads "UNKNOWN".
    const auto widget = Widget::create();
    EXPECT_EQ(jsonOf(*widget),
              R"({"app-information":null,"condition":null,"description":"","id":"",)"
              R"("measurements":[],"name":"","sequence":"0","type":"UNKNOWN",)"
              R"("type-information":null})");
}

TEST(AppWidgetTest, AFilledWidgetWritesValuesTypeInformationAndDocuments)
{
    Widget widget(DataModel::WidgetType::CALCULATE_BMI, "bmi", "body mass", "w1");
    // The largest 32-bit unsigned number; passed through a signed int it would come out as -1.
    widget.setSequence(4294967295u);
    widget.addMeasurement(std::make_shared<Value>("?", "e1/weight", ""));
    widget.addMeasurement(std::make_shared<Value>("170", "e1/height", ""));
    // One entry each of an integer, a fraction, a text and a boolean, to show that they keep their
    // JSON types and are not all quoted.
    auto height = std::make_shared<DataModel::KeyVal>();
    height->set("maximum", 250);
    height->set("step", 0.5);
    height->set("unit", std::string("cm"));
    height->set("single-line", true);
    // The null entry is written as null and keeps its place, so the positions in the list still
    // match.
    widget.setTypeInformationList({nullptr, height});
    widget.setAppInformation(Testing::conditionFrom(R"({"icon":"scale","hints":["a","b"]})"));
    widget.setCondition(Testing::conditionFrom(R"({"measurement":"m0"})"));

    EXPECT_EQ(
        jsonOf(widget),
        R"({"app-information":{"hints":["a","b"],"icon":"scale"},)"
        R"("condition":{"measurement":"m0"},"description":"body mass","id":"w1",)"
        R"("measurements":[{"id":"e1/weight","value":null},{"id":"e1/height","value":"170"}],)"
        R"("name":"bmi","sequence":"4294967295","type":"CALCULATE_BMI",)"
        R"("type-information":[null,{"maximum":250,"single-line":true,"step":0.5,)"
        R"("unit":"cm"}]})");
}

TEST(AppWidgetTest, SequenceIsAText)
{
    Widget widget(DataModel::WidgetType::KEYPAD_NUMBER, "n", "", "w");
    widget.setSequence(7);
    Poco::JSON::Object object;
    widget.toJSON(object);
    // Looks at the type of the stored member itself, since the getValue below would also convert a
    // number to "7".
    EXPECT_TRUE(object.get("sequence").isString());
    EXPECT_EQ(object.getValue<std::string>("sequence"), "7");
    EXPECT_EQ(object.getValue<std::string>("type"), "KEYPAD_NUMBER");
}

TEST(AppViewTest, WritesIntoTheCallersObjectAndShowsLaterChangesOfSharedDocuments)
{
    auto window = std::make_shared<DataModel::Window>(0, 10);
    ScheduledEvent event("n", "d", "e1");
    event.setWindow(window);
    // The event shares the window and does not copy it: the end is changed from 10 to 99 after
    // setWindow, and 99 is what gets written.
    window->setEnd(99);

    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    // "patient" is no key of the event and survives, while "value" is one and is overwritten, here
    // with the empty text of an event without a value.
    object->set("patient", std::string("p1"));
    object->set("value", std::string("replaced"));
    event.toJSON(*object);
    EXPECT_EQ(Testing::jsonText(object),
              R"({"condition":null,"description":"d","id":"e1","name":"n","notification":null,)"
              R"("patient":"p1","value":"","window":{"offset-end":99,"offset-start":0}})");
}

}  // namespace
