#pragma once

#include <Poco/Format.h>
#include <Poco/JSON/Parser.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Generic.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"

namespace Testing
{

// A condition holding the JSON object text, made the way a stored one is loaded.
inline std::shared_ptr<DataModel::Condition> conditionFrom(const std::string& jsonText)
{
    Poco::JSON::Parser parser;
    Poco::MongoDB::Document stored;
    DataModel::Generic::objectToBson(parser.parse(jsonText).extract<Poco::JSON::Object::Ptr>(),
                                     stored);
    auto condition = std::make_shared<DataModel::Condition>();
    condition->fromMongoDB(stored);
    return condition;
}

// A complete, valid study configuration as the study import builds one: a study with one version;
// the version's schedule with two elements (branches 0x1 and 0x2) holding three scheduled events;
// one unscheduled event (branch 0x80000000); one measurement per data type, each shown by its
// default widget; a composite BMI widget over two numbers on the unscheduled event; conditions on
// a scheduled event, a widget and the unscheduled event that all hold; one audit entry of the
// version. Sequence numbers follow the order of creation, so every condition names a measurement
// that has its value before the condition is evaluated.
struct FixtureStudy
{
    std::shared_ptr<DataModel::Cfg::Database> database;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    std::shared_ptr<DataModel::Cfg::StudyVersion> version;
    std::shared_ptr<DataModel::Cfg::StudySchedule> schedule;
    std::vector<std::shared_ptr<DataModel::Cfg::ScheduleElement>> elements;
    std::vector<std::shared_ptr<DataModel::Cfg::ScheduledEvent>> scheduledEvents;
    std::shared_ptr<DataModel::Cfg::UnscheduledEvent> unscheduledEvent;
    // By data type code, DATE (0) to ENUM (7).
    std::map<int, std::shared_ptr<DataModel::Cfg::Measurement>> measurements;
    std::map<int, std::shared_ptr<DataModel::Cfg::Widget>> defaultWidgets;
    std::shared_ptr<DataModel::Cfg::Measurement> weight;
    std::shared_ptr<DataModel::Cfg::Measurement> height;
    std::shared_ptr<DataModel::Cfg::Widget> bmiWidget;
    std::shared_ptr<DataModel::Cfg::AuditEntry> auditEntry;

    // One item per collection, the ones whose stored layout DocumentLayout.h describes.
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> layoutSamples() const
    {
        return {study,
                version,
                schedule,
                elements[0],
                scheduledEvents[0],
                unscheduledEvent,
                measurements.at(DataModel::DataType::DATE),
                defaultWidgets.at(DataModel::DataType::DATE),
                auditEntry};
    }

    // Every item of the database, in the database's order.
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> allItems() const
    {
        std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> items;
        database->allItems(items);
        return items;
    }
};

inline FixtureStudy buildFixtureStudy(const std::string& studyName = "Fixture Study")
{
    using namespace DataModel::Cfg;
    using DataModel::DataType;

    FixtureStudy f;
    f.database = std::make_shared<Database>(studyName);
    Database* db = f.database.get();
    unsigned sequence = 0;

    f.study = StudyInfo::create(db);
    f.study->setName(studyName);
    f.study->setDescription("A study for tests");
    f.study->setEdcInformation("study-id", "S-1");
    f.version = StudyVersion::createNamed(db, "v1", "first version");
    f.version->setStudyCenterName("Study Center");
    f.version->setStudyCenterPhone("+41 00 000 00 00");
    f.study->addVersion(f.version);

    f.schedule = StudySchedule::createNamed(db, "Main schedule", "");
    f.schedule->setSequence(++sequence);
    f.version->addSchedule(f.schedule);
    for (unsigned branch : {0x1u, 0x2u})
    {
        auto element = ScheduleElement::createNamed(db, Poco::format("Visit %u", branch), "");
        element->setBranch(branch);
        element->setSequence(++sequence);
        element->setNumber(static_cast<int>(branch) * 10);
        f.schedule->addElement(element);
        f.elements.push_back(element);
    }
    for (int i = 0; i < 3; ++i)
    {
        auto event = ScheduledEvent::createNamed(db, Poco::format("Timepoint %d", i + 1), "");
        event->setSequence(++sequence);
        event->setExecutionTime(1440 * i + 480);
        event->setReferenceTime(-60 * i);
        event->setNumber(i + 1);
        event->setEnabled(true);
        // Two events on the first visit (the first its reference), one on the second.
        const auto& element = f.elements[i < 2 ? 0 : 1];
        element->addScheduledEvent(event, i != 1);
        f.scheduledEvents.push_back(event);
    }
    auto notification = std::make_shared<DataModel::Notification>();
    notification->setSms(true);
    notification->setMessage("Time for your measurement");
    notification->setOffset(-30);
    f.scheduledEvents[0]->setNotification(notification);

    // One measurement per data type: DATE, TIME, DATE_TIME on the first event, NUMBER, BOOL,
    // TEXT on the second, BLOB and ENUM on the third; each with its default widget.
    std::vector<std::shared_ptr<Measurement>> made = {
        Measurement::createDate(db, "date", "a date", "dd.MM.yyyy"),
        Measurement::createTime(db, "time", "a time", "HH:mm"),
        Measurement::createDateTime(db, "date-time", "a date and time", "dd.MM.yyyy HH:mm"),
        Measurement::createNumber(db, "number", "a number", 0, 300, 0.5, 1, 70, "kg", ""),
        Measurement::createBool(db, "bool", "a yes or no"),
        Measurement::createText(db, "text", "a text", 200, true),
        Measurement::createBlob(db, "blob", "a photo"),
        Measurement::createEnum(db, "enum", "a choice")};
    made[DataType::ENUM]->addEntry("1", "never");
    made[DataType::ENUM]->addEntry("2", "sometimes");
    for (int type = DataType::DATE; type <= DataType::ENUM; ++type)
    {
        const auto& event = f.scheduledEvents[type < 3 ? 0 : type < 6 ? 1 : 2];
        const auto& measurement = made[type];
        measurement->setSequence(++sequence);
        event->addMeasurement(measurement);
        auto widget = Widget::createForMeasurement(measurement);
        event->addWidget(widget);
        f.measurements[type] = measurement;
        f.defaultWidgets[type] = widget;
    }
    // The third event comes after the blob measurement it names (same branch).
    f.scheduledEvents[2]->setSequence(++sequence);
    f.scheduledEvents[2]->setCondition(conditionFrom(
        Poco::format(R"({"all":[{"measurement":"%s"}],"scheduledEvent":"%s"})",
                     f.measurements[DataType::BLOB]->id(), f.scheduledEvents[0]->id())));
    f.defaultWidgets[DataType::ENUM]->setCondition(conditionFrom(
        Poco::format(R"({"measurement":"%s"})", f.measurements[DataType::BLOB]->id())));
    auto appInformation = std::make_shared<DataModel::Generic>(
        *conditionFrom(R"({"icon":"camera","hints":["close","sharp"]})"));
    f.defaultWidgets[DataType::BLOB]->setAppInformation(appInformation);

    f.unscheduledEvent = UnscheduledEvent::createNamed(db, "Feeling unwell", "");
    f.unscheduledEvent->setBranch(0x80000000u);
    f.unscheduledEvent->setSequence(++sequence);
    f.version->addUnscheduledEvent(f.unscheduledEvent);
    // On an unrelated branch: the order of the bool measurement does not matter.
    f.unscheduledEvent->setCondition(conditionFrom(
        Poco::format(R"({"measurement":"%s"})", f.measurements[DataType::BOOL]->id())));
    f.weight = Measurement::createNumber(db, "weight", "", 20, 300, 0.1, 1, 70, "kg", "");
    f.height = Measurement::createNumber(db, "height", "", 50, 250, 1, 0, 170, "cm", "");
    for (const auto& measurement : {f.weight, f.height})
    {
        measurement->setSequence(++sequence);
        f.unscheduledEvent->addMeasurement(measurement);
    }
    f.bmiWidget = Widget::create(db);
    f.bmiWidget->setName("bmi");
    f.bmiWidget->setWidgetType(DataModel::WidgetType::CALCULATE_BMI);
    f.bmiWidget->setSequence(++sequence);
    f.bmiWidget->addMeasurementAt(0, f.weight, f.weight->typeInformation());
    f.bmiWidget->addMeasurementAt(1, f.height, f.height->typeInformation());
    f.unscheduledEvent->addWidget(f.bmiWidget);

    f.version->addNamedAuditEntry("importer", "Imported from the capture server");
    f.auditEntry = db->findAuditEntryById(f.version->auditEntryIds().front());
    return f;
}

// A study configuration of exactly `items` items (at least 5) in every collection: a study with
// one version, one schedule of one element and one unscheduled event, then in turn a scheduled
// event of the element, a measurement of the event (the data types in turn), its default widget
// and an audit entry of the version linked to the measurement.
inline std::shared_ptr<DataModel::Cfg::Database> buildStudyOfSize(std::size_t items)
{
    using namespace DataModel::Cfg;
    auto database = std::make_shared<Database>("Sized Study");
    Database* db = database.get();
    auto study = StudyInfo::create(db);
    study->setName("Sized Study");
    auto version = StudyVersion::createNamed(db, "v1", "first version");
    study->addVersion(version);
    auto schedule = StudySchedule::createNamed(db, "Main schedule", "");
    version->addSchedule(schedule);
    auto element = ScheduleElement::createNamed(db, "Visit", "");
    schedule->addElement(element);
    auto unscheduled = UnscheduledEvent::createNamed(db, "Feeling unwell", "");
    version->addUnscheduledEvent(unscheduled);

    std::shared_ptr<ScheduledEvent> event;
    std::shared_ptr<Measurement> measurement;
    unsigned sequence = 0;
    for (std::size_t made = 5; made < items; ++made)
    {
        const std::string name = Poco::format("item %z", made);
        switch (made % 4)
        {
            case 1:
                event = ScheduledEvent::createNamed(db, name, "a timepoint");
                event->setSequence(++sequence);
                event->setExecutionTime(static_cast<int>(made));
                element->addScheduledEvent(event, made == 5);
                break;
            case 2:
                measurement = made % 8 == 2
                                  ? Measurement::createNumber(db, name, "a number", 0, 300, 0.5, 1,
                                                              70, "kg", "")
                                  : Measurement::createText(db, name, "a text", 200, true);
                measurement->setSequence(++sequence);
                measurement->setEdcInformation("field_name", name);
                event->addMeasurement(measurement);
                break;
            case 3:
                event->addWidget(Widget::createForMeasurement(measurement));
                break;
            default:
                version->addLinkedAuditEntry("importer", "created " + name, measurement);
                break;
        }
    }
    return database;
}

// The document the store writes for an item: "_id" first, then the item's own keys.
inline Poco::MongoDB::Document storedDocumentOf(DataModel::Cfg::CollectionItem& item)
{
    Poco::MongoDB::Document document;
    document.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(item.id())));
    item.toMongoDB(document);
    return document;
}

// The expected layout of each collection for the items of the fixture study named in the
// comments (BSON types: 2 string, 3 document, 4 array, 7 ObjectId, 8 bool, 10 null, 16 int32,
// 18 int64).
inline const std::map<std::string, std::string>& fixtureLayouts()
{
    static const std::string base = "_id:7 name:2 description:2 edc-information:10";
    static const std::string sequenced = base + " _version:3 branch:2 sequence:18";
    static const std::map<std::string, std::string> layouts = {
        // the study item (with "edc-information")
        {"study",
         "_id:7 name:2 description:2 edc-information:3 study:2 _active-version:10 "
         "_versions:4"},
        {"version", base + " state:2 study-center-name:2 study-center-phone:2 _schedules:4 "
                           "_unscheduled-events:4 _audit-entries:4"},
        {"schedule", sequenced + " _elements:4"},
        {"element", sequenced + " _reference-point:3 _scheduled-events:4 number:18"},
        // the first scheduled event: no condition, a notification
        {"scheduled-event", sequenced + " enabled:8 condition:10 _measurements:4 _widgets:4 "
                                        "window:3 notification:3 execution-time:16 "
                                        "reference-time:16 number:18"},
        // the unscheduled event, with its condition
        {"unscheduled-event", sequenced + " enabled:8 condition:3 _measurements:4 _widgets:4"},
        // the date measurement
        {"measurement", sequenced + " type:2 type-information:3"},
        // the default widget of the date measurement
        {"widget", sequenced + " type:2 app-information:10 condition:10 "
                               "number-of-measurements:18 _measurements:4 type-information:4"},
        {"audit-log", base + " _version:3 _link:3 time:2"},
    };
    return layouts;
}

}  // namespace Testing
