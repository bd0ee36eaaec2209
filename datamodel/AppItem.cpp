/*
 * Writes the patient app's views into JSON objects that the caller supplies. Each toJSON of a
 * derived view calls its base's first on the same object and then adds its own keys, so a template
 * also carries the keys of Item and Event. Absent parts become an empty Poco::Dynamic::Var, which
 * Poco writes as null, so their keys stay present.
 */
#include "datamodel/AppItem.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Array.h>

#include <utility>

#include "datamodel/ItemHelpers.h"
#include "datamodel/Widget.h"

namespace DataModel::App
{
namespace
{

// A text, or the JSON null when it is one of the markers the app shows as "no value".
Poco::Dynamic::Var textOrNull(const std::string& text, std::initializer_list<const char*> nulls)
{
    for (const char* marker : nulls)
    {
        if (text == marker)
            return Poco::Dynamic::Var();
    }
    return text;
}

// A document's JSON object, or the JSON null without a document (or without an object in it).
Poco::Dynamic::Var objectOrNull(const std::shared_ptr<DataModel::Generic>& document)
{
    if (!document || !document->object())
        return Poco::Dynamic::Var();
    return document->object();
}

// For types whose toJSON takes no argument and returns the value to store, unlike the views here,
// which fill an object passed in.
template <class T>
Poco::Dynamic::Var toJsonOrNull(const std::shared_ptr<T>& value)
{
    if (!value)
        return Poco::Dynamic::Var();
    return value->toJSON();
}

}  // namespace

// The value is taken by value and moved, so a caller that moves its text in causes no copy of it.
Value::Value(std::string value, const std::string& id, const std::string& mimeType)
    : logger_(Cfg::classLogger<Value>("DataModel.App.Value")),
      id_(id),
      value_(std::move(value)),
      mimeType_(mimeType)
{
}

bool Value::toJSON(Poco::JSON::Object& object) const
{
    object.set("id", id_);
    object.set("value", textOrNull(value_, {"?", "!"}));
    return true;
}

Item::Item(const std::string& name, const std::string& description, const std::string& id)
    : logger_(Cfg::classLogger<Item>("DataModel.App.Item")),
      id_(id),
      name_(name),
      description_(description)
{
}

bool Item::toJSON(Poco::JSON::Object& object) const
{
    object.set("description", description_);
    object.set("id", id_);
    object.set("name", name_);
    return true;
}

Event::Event(const std::string& name, const std::string& description, const std::string& id)
    : Item(name, description, id), logger_(Cfg::classLogger<Event>("DataModel.App.Event"))
{
}

bool Event::toJSON(Poco::JSON::Object& object) const
{
    Item::toJSON(object);
    object.set("condition", objectOrNull(condition_));
    // Only "?" becomes null here; "!" stays a text, unlike in Value. An event whose value was
    // never set writes the empty text, not null.
    object.set("value", textOrNull(value_, {"?"}));
    return true;
}

ScheduledEvent::ScheduledEvent(const std::string& name, const std::string& description,
                               const std::string& id)
    : Event(name, description, id),
      logger_(Cfg::classLogger<ScheduledEvent>("DataModel.App.ScheduledEvent"))
{
}

bool ScheduledEvent::toJSON(Poco::JSON::Object& object) const
{
    // The order of the set calls does not decide the order of the output: a Poco JSON object sorts
    // its keys unless it was created to preserve insertion order.
    Event::toJSON(object);
    object.set("notification", toJsonOrNull(notification_));
    object.set("window", toJsonOrNull(window_));
    return true;
}

UnscheduledEvent::UnscheduledEvent(const std::string& name, const std::string& description,
                                   const std::string& id)
    : Event(name, description, id),
      logger_(Cfg::classLogger<UnscheduledEvent>("DataModel.App.UnscheduledEvent"))
{
}

UnscheduledEventTemplate::UnscheduledEventTemplate(const std::string& name,
                                                   const std::string& description,
                                                   const std::string& id)
    : Event(name, description, id),
      logger_(Cfg::classLogger<UnscheduledEventTemplate>("DataModel.App.UnscheduledEventTemplate"))
{
}

bool UnscheduledEventTemplate::toJSON(Poco::JSON::Object& object) const
{
    Event::toJSON(object);
    object.set("template-id", id());
    return true;
}

Widget::Widget(int widgetType, const std::string& name, const std::string& description,
               const std::string& id)
    : Item(name, description, id),
      logger_(Cfg::classLogger<Widget>("DataModel.App.Widget")),
      widgetType_(widgetType)
{
}

std::shared_ptr<Widget> Widget::create()
{
    return std::make_shared<Widget>(DataModel::WidgetType::UNKNOWN, "", "", "");
}

bool Widget::toJSON(Poco::JSON::Object& object) const
{
    Item::toJSON(object);
    object.set("app-information", objectOrNull(appInformation_));
    object.set("condition", objectOrNull(condition_));

    Poco::JSON::Array::Ptr measurements = new Poco::JSON::Array;
    for (const auto& value : measurements_)
    {
        if (!value)
        {
            // A null value keeps its place, so the array matches the order of adding: a value, a
            // null and a value give three entries with null in the middle.
            measurements->add(Poco::Dynamic::Var());
            continue;
        }
        // Each value needs an object of its own: the array holds a pointer to it, and a reused one
        // would show the last value in every place.
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        value->toJSON(*entry);
        measurements->add(entry);
    }
    object.set("measurements", measurements);

    // Written as a text, not a number: 3 becomes "3".
    object.set("sequence", std::to_string(sequence_));
    object.set("type", DataModel::WidgetType(widgetType_).toString());

    // An empty list is written as null, whereas measurements without values are written as an
    // empty array.
    if (typeInformation_.empty())
    {
        object.set("type-information", Poco::Dynamic::Var());
    }
    else
    {
        Poco::JSON::Array::Ptr typeInformation = new Poco::JSON::Array;
        // Null entries are written as null rather than skipped, so the positions in the list are
        // kept.
        for (const auto& entry : typeInformation_)
            typeInformation->add(toJsonOrNull(entry));
        object.set("type-information", typeInformation);
    }
    return true;
}

}  // namespace DataModel::App
