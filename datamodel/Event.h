#pragma once

#include <Poco/Logger.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/Generic.h"
#include "datamodel/SequenceItem.h"
#include "datamodel/Window.h"

namespace DataModel::Cfg
{

class Measurement;
class Widget;

// What the two kinds of events share: the measurements the patient records for the event and the
// widgets that show them (by id, in order), an "enabled" flag and an optional condition. Only a
// base: the subclasses pass their collection names. An event must belong to a database before
// anything is added to it.
class Event : public SequenceItem
{
public:
    Event(Database* database, const std::string& name, const std::string& description,
          const std::string& collection);

    // Lists the measurement (an id is assigned first), gives it this event's branch and version
    // and registers it in the event's database. A null measurement is logged and refused.
    void addMeasurement(const std::shared_ptr<Measurement>& measurement);
    // The same for a widget.
    void addWidget(const std::shared_ptr<Widget>& widget);

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    const std::vector<std::string>& measurementIds() const { return measurementIds_; }
    const std::vector<std::string>& widgetIds() const { return widgetIds_; }

    std::shared_ptr<DataModel::Condition> condition() const { return condition_; }
    bool hasCondition() const { return condition_ != nullptr; }
    void setCondition(const std::shared_ptr<DataModel::Condition>& condition)
    {
        condition_ = condition;
    }

    // Copies the lists, the flag and a deep copy of the condition, then the base fields.
    bool copyTo(Event& target) const;

    // Missing measurements and widgets and failing condition ids are recorded and the walk goes
    // on; it stops (false) only when the base check or a listed item's own check stops it.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void remapIds(const IdMap& oldToNew) override;
    // Malformed link arrays throw (Poco::NotFoundException, Poco::BadCastException).
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;

protected:
    void readFields(Mongo::BsonLookup& document);
    void writeFields(Mongo::BsonWriter& document);

private:
    // The database to register children in; throws Poco::IllegalStateException without one.
    Database& owningDatabase() const;

    Poco::Logger& logger_;
    bool enabled_ = false;
    std::vector<std::string> measurementIds_;
    std::vector<std::string> widgetIds_;
    std::shared_ptr<DataModel::Condition> condition_;
};

// A timepoint of a study schedule (collection "scheduled-event"): an event of a schedule element
// with its timing (minutes, held and stored without being interpreted), the capture server's
// occasion number, a time window (the default -300 to 300 when created) and an optional
// notification. Window and notification are shared by the setters, copied by copyTo.
class ScheduledEvent : public Event
{
public:
    static constexpr const char* collectionName = "scheduled-event";

    ScheduledEvent(Database* database, const std::string& name, const std::string& description);

    // Factories: the event, registered in database (which must not be null).
    static std::shared_ptr<ScheduledEvent> create(Database* database);
    static std::shared_ptr<ScheduledEvent> createNamed(Database* database, const std::string& name,
                                                       const std::string& description);

    std::shared_ptr<DataModel::Window> window() const { return window_; }
    bool hasWindow() const { return window_ != nullptr; }
    void setWindow(const std::shared_ptr<DataModel::Window>& window) { window_ = window; }
    std::shared_ptr<DataModel::Notification> notification() const { return notification_; }
    bool hasNotification() const { return notification_ != nullptr; }
    void setNotification(const std::shared_ptr<DataModel::Notification>& notification)
    {
        notification_ = notification;
    }

    int executionTime() const { return executionTime_; }
    void setExecutionTime(int minutes) { executionTime_ = minutes; }
    int referenceTime() const { return referenceTime_; }
    void setReferenceTime(int minutes) { referenceTime_ = minutes; }
    int number() const { return number_; }
    void setNumber(int number) { number_ = number; }

    bool copyTo(ScheduledEvent& other) const;

    // Adds to the event check: a missing window is recorded; a window that does not start before
    // it ends stops the walk with the window's message in status.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status) override;
    void fromMongoDB(const Poco::MongoDB::Document& document) override;
    void fromBson(Mongo::BsonLookup& document) override;
    void toMongoDB(Poco::MongoDB::Document& document) override;
    void toBson(Mongo::BsonWriter& document) override;

private:
    Poco::Logger& logger_;
    int executionTime_ = 0;
    int referenceTime_ = 0;
    int number_ = 0;
    std::shared_ptr<DataModel::Window> window_;
    std::shared_ptr<DataModel::Notification> notification_;
};

// An event the patient may start at any time (collection "unscheduled-event"); it belongs
// directly to a study version and adds nothing to the event.
class UnscheduledEvent : public Event
{
public:
    static constexpr const char* collectionName = "unscheduled-event";

    UnscheduledEvent(Database* database, const std::string& name, const std::string& description);

    // Factories: the event, registered in database (which must not be null).
    static std::shared_ptr<UnscheduledEvent> create(Database* database);
    static std::shared_ptr<UnscheduledEvent> createNamed(Database* database,
                                                         const std::string& name,
                                                         const std::string& description);

    bool copyTo(UnscheduledEvent& other) const { return Event::copyTo(other); }

    void fromBson(Mongo::BsonLookup& document) override { readFields(document); }
    void toBson(Mongo::BsonWriter& document) override { writeFields(document); }

private:
    Poco::Logger& logger_;
};

}  // namespace DataModel::Cfg
