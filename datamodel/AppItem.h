#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <memory>
#include <string>
#include <vector>

#include "datamodel/Generic.h"
#include "datamodel/KeyVal.h"
#include "datamodel/Window.h"

// What the patient app receives: small views that the patient API fills from the study
// configuration and the capture server's values, and writes into the JSON objects of its replies.
// The views look nothing up and convert nothing beyond what their toJSON says. Views are held by
// std::shared_ptr and live for one request.
//
// toJSON writes the view's members into the caller's object: it neither creates nor clears it,
// and replaces keys already present. Shared documents (condition, app information, window,
// notification, type information) are not copied, so a change the caller makes to one before
// writing shows in the JSON. Every object written, the nested ones included, lists its members
// in ascending byte order of their names.
namespace DataModel::App
{

// One measurement value. Its id is the composite id under which the patient API addresses the
// value; "?" and "!" (no value, value not readable) are written as null. The MIME type of an
// attachment value is held for the caller and not written.
class Value
{
public:
    // Note the order: the value first. A photo's value is megabytes: it is moved in, and read
    // by reference.
    Value(std::string value, const std::string& id, const std::string& mimeType);

    std::string id() const { return id_; }
    void setId(const std::string& id) { id_ = id; }
    const std::string& value() const { return value_; }
    void setValue(const std::string& value) { value_ = value; }
    std::string mimeType() const { return mimeType_; }

    // "id" and "value". Always true.
    bool toJSON(Poco::JSON::Object& object) const;

private:
    Poco::Logger& logger_;
    std::string id_;
    std::string value_;
    std::string mimeType_;
};

// The base of the views of configuration items: id, name and description.
class Item
{
public:
    Item(const std::string& name, const std::string& description, const std::string& id);
    virtual ~Item() = default;

    std::string id() const { return id_; }
    const std::string& name() const { return name_; }
    const std::string& description() const { return description_; }

    // "description", "id" and "name". Always true.
    virtual bool toJSON(Poco::JSON::Object& object) const;

private:
    Poco::Logger& logger_;
    std::string id_;
    std::string name_;
    std::string description_;
};

// An event as the app sees it: its condition and the patient's value for it ("?": none yet).
class Event : public Item
{
public:
    Event(const std::string& name, const std::string& description, const std::string& id);

    std::shared_ptr<DataModel::Condition> condition() const { return condition_; }
    void setCondition(const std::shared_ptr<DataModel::Condition>& condition)
    {
        condition_ = condition;
    }
    std::string value() const { return value_; }
    void setValue(const std::string& value) { value_ = value; }

    // Adds "condition" (null without one) and "value" (null when exactly "?").
    bool toJSON(Poco::JSON::Object& object) const override;

private:
    Poco::Logger& logger_;
    std::shared_ptr<DataModel::Condition> condition_;
    std::string value_;
};

// A scheduled event of the patient, with its time window and notification.
class ScheduledEvent : public Event
{
public:
    ScheduledEvent(const std::string& name, const std::string& description, const std::string& id);

    const std::shared_ptr<DataModel::Window>& window() const { return window_; }
    void setWindow(const std::shared_ptr<DataModel::Window>& window) { window_ = window; }
    const std::shared_ptr<DataModel::Notification>& notification() const { return notification_; }
    void setNotification(const std::shared_ptr<DataModel::Notification>& notification)
    {
        notification_ = notification;
    }

    // Adds "notification" and "window" (null without one). The patient handler writes the text of
    // a list of these members straight from the views (PatientConnector::writeScheduledEvents):
    // a member added here is added there too.
    bool toJSON(Poco::JSON::Object& object) const override;

private:
    Poco::Logger& logger_;
    std::shared_ptr<DataModel::Window> window_;
    std::shared_ptr<DataModel::Notification> notification_;
};

// An unscheduled event the patient has started; written as an Event.
class UnscheduledEvent : public Event
{
public:
    UnscheduledEvent(const std::string& name, const std::string& description,
                     const std::string& id);

private:
    Poco::Logger& logger_;
};

// An unscheduled event the patient may start.
class UnscheduledEventTemplate : public Event
{
public:
    UnscheduledEventTemplate(const std::string& name, const std::string& description,
                             const std::string& id);

    // Adds "template-id", the same text as "id".
    bool toJSON(Poco::JSON::Object& object) const override;

private:
    Poco::Logger& logger_;
};

// A widget of an event with the patient's values of its measurements, in the order added, and
// the type information of each (entries may be null).
class Widget : public Item
{
public:
    // Note the order: the widget type code first.
    Widget(int widgetType, const std::string& name, const std::string& description,
           const std::string& id);

    // A widget of type -1 with empty texts, for the caller to fill.
    static std::shared_ptr<Widget> create();

    void addMeasurement(const std::shared_ptr<Value>& value) { measurements_.push_back(value); }
    unsigned sequence() const { return sequence_; }
    void setSequence(unsigned sequence) { sequence_ = sequence; }
    void setTypeInformationList(const std::vector<std::shared_ptr<DataModel::KeyVal>>& list)
    {
        typeInformation_ = list;
    }
    void setAppInformation(const std::shared_ptr<DataModel::Generic>& appInformation)
    {
        appInformation_ = appInformation;
    }
    std::shared_ptr<DataModel::Condition> condition() const { return condition_; }
    void setCondition(const std::shared_ptr<DataModel::Condition>& condition)
    {
        condition_ = condition;
    }

    // Adds "app-information" and "condition" (null without one), "measurements" (always an
    // array), "sequence" (decimal digits as a text), "type" (the widget type's name) and
    // "type-information" (one object or null per entry; null for an empty list).
    bool toJSON(Poco::JSON::Object& object) const override;

private:
    Poco::Logger& logger_;
    int widgetType_;
    std::vector<std::shared_ptr<Value>> measurements_;
    unsigned sequence_ = 0;
    std::vector<std::shared_ptr<DataModel::KeyVal>> typeInformation_;
    std::shared_ptr<DataModel::Generic> appInformation_;
    std::shared_ptr<DataModel::Condition> condition_;
};

}  // namespace DataModel::App
