/*
 * Implements the events of a study: the part they share in Event, and the scheduled and
 * unscheduled classes on top of it. An event holds the ids of its measurements and widgets, not
 * the items; these live in the lists of its Database, where validate looks them up. Event and
 * ScheduledEvent extend their base's copying, checking, reading and writing with their own fields.
 * Reading and writing exist twice, for Poco documents and for the Mongo BSON classes, and both
 * forms have to agree on the keys.
 */
#include "datamodel/Event.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/MongoDB/Element.h>

#include "datamodel/Database.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"
#include "datamodel/Widget.h"

namespace DataModel::Cfg
{

Event::Event(Database* database, const std::string& name, const std::string& description,
             const std::string& collection)
    : SequenceItem(database, name, description, collection),
      logger_(classLogger<Event>("DataModel.Cfg.Event"))
{
}

// Turns a missing back pointer into an exception, so callers get a usable reference and need no
// null check.
Database& Event::owningDatabase() const
{
    if (database() == nullptr)
    {
        throw Poco::IllegalStateException(
            Poco::format("%s '%s' belongs to no database", collection(), name()));
    }
    return *database();
}

// Links the measurement by id, gives it the event's branch and version id, and registers it in the
// event's database, where validate will look for it. A null measurement is logged and ignored; an
// event without a database throws.
void Event::addMeasurement(const std::shared_ptr<Measurement>& measurement)
{
    if (!measurement)
    {
        logger_.error(Poco::format("[%s] refused to add a null measurement", name()));
        return;
    }
    // Resolved before anything is changed: if this throws, neither the link list nor the
    // measurement has been touched.
    Database& database = owningDatabase();
    measurementIds_.push_back(measurement->id());
    measurement->setBranch(branch());
    measurement->setVersionId(versionId());
    database.addMeasurement(measurement);
}

void Event::addWidget(const std::shared_ptr<Widget>& widget)
{
    if (!widget)
    {
        logger_.error(Poco::format("[%s] refused to add a null widget", name()));
        return;
    }
    Database& database = owningDatabase();
    widgetIds_.push_back(widget->id());
    widget->setBranch(branch());
    widget->setVersionId(versionId());
    database.addWidget(widget);
}

// The condition is copied as an object of its own, because Database::clone later calls remapIds on
// the copy; a shared condition would have its ids changed in the source too. The link lists hold
// the source's ids until that call.
bool Event::copyTo(Event& target) const
{
    target.measurementIds_ = measurementIds_;
    target.widgetIds_ = widgetIds_;
    target.enabled_ = enabled_;
    target.condition_ = condition_ ? std::make_shared<Condition>(*condition_) : nullptr;
    return SequenceItem::copyTo(target);
}

bool Event::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!SequenceItem::validate(context, ok, status))
    {
        return false;
    }
    // Builds the handler for links whose target is not found. It takes collection by value, since
    // the outer lambda's parameter is gone when the handler runs. The problem is recorded through
    // ok and status, not through the handler's answer, which is true.
    const auto missing = [&](const char* collection)
    {
        return [&, collection](const std::string& id)
        {
            recordFailure(context, failedToLocate(collection, id), ok, &status);
            return true;
        };
    };
    Database& database = *this->database();
    if (!validateLinked(
            measurementIds_,
            [&](const std::string& id) { return database.findMeasurementById(id); },
            missing(Measurement::collectionName), context, ok, status) ||
        !validateLinked(
            widgetIds_, [&](const std::string& id) { return database.findWidgetById(id); },
            missing(Widget::collectionName), context, ok, status))
    {
        return false;
    }
    if (condition_)
    {
        condition_->check(*this, [&](const std::string& message)
                          { recordFailure(context, message, ok, &status); });
    }
    return true;
}

// Second half of a clone: the copied links are rewritten in place, which needs a map that already
// covers all lists.
void Event::remapIds(const IdMap& oldToNew)
{
    SequenceItem::remapIds(oldToNew);
    if (condition_)
    {
        condition_->remapIds(oldToNew);
    }
    for (std::string& id : measurementIds_)
    {
        remapId(id, oldToNew);
    }
    for (std::string& id : widgetIds_)
    {
        remapId(id, oldToNew);
    }
}

// A document without a boolean "enabled" leaves the member at its present value, while the
// condition and both link lists are replaced in any case.
void Event::fromMongoDB(const Poco::MongoDB::Document& document)
{
    SequenceItem::fromMongoDB(document);
    if (document.isType<bool>("enabled"))
    {
        enabled_ = document.get<bool>("enabled");
    }
    condition_ = readSubDocument<Condition>(document, "condition");
    measurementIds_ = readOptionalLinkArray(document, "_measurements");
    widgetIds_ = readOptionalLinkArray(document, "_widgets");
}

void Event::toMongoDB(Poco::MongoDB::Document& document)
{
    SequenceItem::toMongoDB(document);
    document.add("enabled", enabled_);
    writeSubDocument(document, "condition", condition_);
    Link::writeArray(document, "_measurements", Measurement::collectionName, measurementIds_);
    Link::writeArray(document, "_widgets", Widget::collectionName, widgetIds_);
}

void Event::readFields(Mongo::BsonLookup& document)
{
    SequenceItem::readFields(document);
    const Mongo::BsonField enabled = document.find("enabled");
    if (enabled.is<bool>())
    {
        enabled_ = enabled.boolean();
    }
    condition_ = readSubDocument<Condition>(document, "condition");
    measurementIds_ = readOptionalLinkArray(document, "_measurements");
    widgetIds_ = readOptionalLinkArray(document, "_widgets");
}

// Writes the same keys in the same order as toMongoDB, so a change to one needs the same change in
// the other and in both readers.
void Event::writeFields(Mongo::BsonWriter& document)
{
    SequenceItem::writeFields(document);
    document.boolean("enabled", enabled_);
    writeSubDocument(document, "condition", condition_);
    Link::writeArray(document, "_measurements", Measurement::collectionName, measurementIds_);
    Link::writeArray(document, "_widgets", Widget::collectionName, widgetIds_);
}

// Starts with a default window, since validate reports an event that has none.
ScheduledEvent::ScheduledEvent(Database* database, const std::string& name,
                               const std::string& description)
    : Event(database, name, description, collectionName),
      logger_(classLogger<ScheduledEvent>("DataModel.Cfg.ScheduledEvent")),
      window_(std::make_shared<Window>())
{
}

// Serves ItemList::cloneInto, which creates a nameless, registered event first and fills it
// through copyTo afterwards.
std::shared_ptr<ScheduledEvent> ScheduledEvent::create(Database* database)
{
    return createNamed(database, "", "");
}

// database must not be null, as the event is added to it at once. The event carries the pointer
// from construction on, and registering it assigns its id.
std::shared_ptr<ScheduledEvent> ScheduledEvent::createNamed(Database* database,
                                                            const std::string& name,
                                                            const std::string& description)
{
    auto event = std::make_shared<ScheduledEvent>(database, name, description);
    database->addScheduledEvent(event);
    return event;
}

// Window and notification are duplicated like the condition, so editing the copy leaves the source
// alone; null stays null.
bool ScheduledEvent::copyTo(ScheduledEvent& other) const
{
    other.executionTime_ = executionTime_;
    other.referenceTime_ = referenceTime_;
    other.number_ = number_;
    other.window_ = window_ ? std::make_shared<Window>(*window_) : nullptr;
    other.notification_ = notification_ ? std::make_shared<Notification>(*notification_) : nullptr;
    return Event::copyTo(other);
}

bool ScheduledEvent::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    if (!Event::validate(context, ok, status))
    {
        return false;
    }
    // A missing window is recorded and the check goes on to the notification; a window whose own
    // check breaks off ends the validation here.
    if (!window_)
    {
        recordFailure(context, Poco::format("Failed to locate mandatory 'window' for %s", name()),
                      ok, &status);
    }
    else if (!window_->validate(context, ok, status))
    {
        return false;
    }
    if (notification_)
    {
        notification_->validate(context, ok, status);
    }
    return true;
}

void ScheduledEvent::fromMongoDB(const Poco::MongoDB::Document& document)
{
    Event::fromMongoDB(document);
    window_ = readSubDocument<Window>(document, "window");
    notification_ = readSubDocument<Notification>(document, "notification");
    // Poco returns the default 0 both for a missing key and for a value of another type, so a time
    // stored as a double would read as 0.
    executionTime_ = document.get<Poco::Int32>("execution-time", 0);
    referenceTime_ = document.get<Poco::Int32>("reference-time", 0);
    number_ = readOccasionNumber(document);
}

void ScheduledEvent::fromBson(Mongo::BsonLookup& document)
{
    Event::readFields(document);
    window_ = readSubDocument<Window>(document, "window");
    notification_ = readSubDocument<Notification>(document, "notification");
    executionTime_ = readInt32(document, "execution-time");
    referenceTime_ = readInt32(document, "reference-time");
    number_ = readOccasionNumber(document);
}

void ScheduledEvent::toBson(Mongo::BsonWriter& document)
{
    Event::writeFields(document);
    writeSubDocument(document, "window", window_);
    writeSubDocument(document, "notification", notification_);
    document.int32("execution-time", static_cast<Poco::Int32>(executionTime_));
    document.int32("reference-time", static_cast<Poco::Int32>(referenceTime_));
    writeOccasionNumber(document, number_);
}

void ScheduledEvent::toMongoDB(Poco::MongoDB::Document& document)
{
    Event::toMongoDB(document);
    writeSubDocument(document, "window", window_);
    writeSubDocument(document, "notification", notification_);
    // The casts fix the stored type to the 32-bit integer that fromMongoDB asks Poco for.
    document.add("execution-time", static_cast<Poco::Int32>(executionTime_));
    document.add("reference-time", static_cast<Poco::Int32>(referenceTime_));
    writeOccasionNumber(document, number_);
}

UnscheduledEvent::UnscheduledEvent(Database* database, const std::string& name,
                                   const std::string& description)
    : Event(database, name, description, collectionName),
      logger_(classLogger<UnscheduledEvent>("DataModel.Cfg.UnscheduledEvent"))
{
}

std::shared_ptr<UnscheduledEvent> UnscheduledEvent::create(Database* database)
{
    return createNamed(database, "", "");
}

// As with ScheduledEvent::createNamed, database must not be null; it keeps the event in the
// separate list of unscheduled events.
std::shared_ptr<UnscheduledEvent> UnscheduledEvent::createNamed(Database* database,
                                                                const std::string& name,
                                                                const std::string& description)
{
    auto event = std::make_shared<UnscheduledEvent>(database, name, description);
    database->addUnscheduledEvent(event);
    return event;
}

}  // namespace DataModel::Cfg
