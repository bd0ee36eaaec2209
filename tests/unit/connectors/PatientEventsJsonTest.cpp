/*
 * Holds two ways of writing the same events as JSON against each other.
 * PatientConnector::writeScheduledEvents writes through a JsonReply::Writer into a string, while
 * objectsText builds Poco objects with toJSON and prints them with JsonReply::text. The second is
 * the reference, so no expected JSON is spelled out, and every list is compared at every indent.
 */
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/JsonReply.h"
#include "connectors/PatientConnector.h"

namespace
{
using DataModel::App::ScheduledEvent;
using Events = std::vector<std::shared_ptr<ScheduledEvent>>;

// Mixes a text, a 64-bit integer, a fraction, a boolean and an array with a nested document, so
// that the writer meets different BSON types and more than one level.
std::shared_ptr<DataModel::Condition> condition()
{
    Poco::MongoDB::Document document;
    document.add("measurement", std::string("5f0c0e8e1c9d440000a1b2c3"));
    // This is -2^32, which needs more than 32 bits; narrowed to an Int32 it would come out as 0.
    document.add("threshold", static_cast<Poco::Int64>(-4294967296LL));
    document.add("ratio", 0.25);
    document.add("all", true);
    Poco::MongoDB::Array::Ptr terms = new Poco::MongoDB::Array;
    // Quotes, a backslash and a newline need escaping in JSON, while the two bytes of the accented
    // letter are UTF-8.
    terms->addNewDocument("0").add("text", std::string("\"quoted\" \\ \xc3\xa9\n"));
    terms->add("1", static_cast<Poco::Int32>(7));
    document.add("terms", terms);
    auto made = std::make_shared<DataModel::Condition>();
    made->fromMongoDB(document);
    return made;
}

std::shared_ptr<ScheduledEvent> event(const std::string& name, const std::string& value, bool full)
{
    auto made = std::make_shared<ScheduledEvent>(name, "At home \t/ \"1\"", "E_" + name);
    made->setValue(value);
    if (!full)
        return made;
    made->setCondition(condition());
    made->setWindow(std::make_shared<DataModel::Window>(-3600, 0));
    auto notification = std::make_shared<DataModel::Notification>();
    notification->setSms(true);
    notification->setOffset(-15);
    // The euro sign in UTF-8 is followed by the control character 1, which may not stand raw in a
    // JSON string.
    notification->setMessage("Bitte \xe2\x82\xac\x01 \"jetzt\"");
    made->setNotification(notification);
    return made;
}

// The reply as the events' toJSON objects give it.
std::string objectsText(const Events& events, unsigned indent)
{
    Poco::JSON::Array::Ptr reply = new Poco::JSON::Array;
    for (const auto& listed : events)
    {
        // A null event stays in the list as an empty object, so the writer has to give the same
        // for the nullptr in the third list.
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        if (listed)
            listed->toJSON(*object);
        reply->add(object);
    }
    return JsonReply::text(reply, indent);
}
}  // namespace

TEST(PatientEventsJson, WritesTheTextOfTheEventsObjects)
{
    auto empty = std::make_shared<ScheduledEvent>("", "", "");
    empty->setCondition(std::make_shared<DataModel::Condition>());  // holds no object
    empty->setValue("");
    const std::vector<Events> lists = {
        {},
        {event("Visit", "?", false)},
        {event("Visit", "2016-03-15T14:30:00", true), nullptr,
         event("\xc3\xa9t\xc3\xa9", "!", true), empty, event("Next", "?", true)}};
    for (std::size_t i = 0; i < lists.size(); ++i)
        for (const unsigned indent : {0u, 1u, 2u, 4u})
        {
            SCOPED_TRACE(::testing::Message() << "list " << i << ", indent " << indent);
            std::string written;
            JsonReply::Writer writer(written, indent);
            PatientConnector::writeScheduledEvents(lists[i], writer);
            EXPECT_EQ(written, objectsText(lists[i], indent));
        }
}
