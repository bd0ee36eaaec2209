/*
 * Describes one patient twice, as JSON for the fake capture server and as a study stored in the
 * database, so that tests can read and write through the connector with both sides in agreement.
 * The halves are joined by ids and names such as "sct.1", "scm.w" and "WEIGHT", so a change on one
 * side needs the same change on the other. buildPatientStudy makes the study in memory;
 * PatientStudyTest then stores it, erases two items that Evening still names, and creates the
 * connector. Its helpers turn names into ids, and items or requests into text that can be
 * compared.
 */
#pragma once

#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/String.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "tests/integration/edcconnector/PatientTest.h"
#include "tests/support/FixtureStudy.h"

namespace Testing
{

// The patient of the reads and writes, in the capture-server fake: timepoints for the stored
// study's scheduled timepoints, one value record per scheduled measurement, unscheduled events
// it may start, and the fake checking the "old" record of every update.
inline const std::string kStudyPatientFixture = R"json({
  "patients": [
    {"pid": "P-R", "password": "pw-r", "protocol-id": "PRO-R", "schedule-id": "SCH-1",
     "openOccasions": "1,0,2", "allowedEvents": "HEADACHE, UNKNOWN-EVENT", "check-old": true,
     "clock": "16/03/2016 09:00",
     "timepoints": [
       {"id": "tp.1", "sct-id": "sct.1", "expected-date-time": "15/03/2016 14:30",
        "data-complete": "no", "value": "?", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.2", "sct-id": "sct.2", "expected-date-time": "?", "data-complete": "no",
        "value": "?", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.3", "sct-id": "sct.3", "expected-date-time": "16/03/2016 08:00",
        "data-complete": "yes", "value": "1", "data-type": "yes-no", "input-format": ""},
       {"id": "tp.4", "sct-id": "sct.4", "expected-date-time": "17/03/2016 08:00",
        "data-complete": "no", "value": "20160317080000", "data-type": "date-time",
        "input-format": ""},
       {"id": "tp.5", "sct-id": "sct.5", "expected-date-time": "15/03/2016 14:30",
        "data-complete": "no", "value": "?", "data-type": "void", "input-format": ""},
       {"id": "tp.6", "sct-id": "sct.6", "expected-date-time": "!", "data-complete": "no",
        "value": "?", "data-type": "yes-no", "input-format": ""}],
     "measurements": [
       {"id": "m.w", "parent-type": "scm", "parent-id": "scm.w", "name": "WEIGHT", "value": "72",
        "data-type": "integer", "input-format": "999"},
       {"id": "m.h", "parent-type": "scm", "parent-id": "scm.h", "name": "HEIGHT", "value": "180",
        "data-type": "integer", "input-format": "999"},
       {"id": "m.v", "parent-type": "scm", "parent-id": "scm.v", "name": "VISIT",
        "value": "20160315", "data-type": "date", "input-format": ""},
       {"id": "m.n", "parent-type": "scm", "parent-id": "scm.n", "name": "NOTE", "value": "?",
        "data-type": "text", "input-format": "X(80)"
},
       {"id": "m.t", "parent-type": "scm", "parent-id": "scm.t", "name": "MEASURED-AT",
        "value": "20160315143045", "data-type": "date-time", "input-format": ""},
       {"id": "m.p", "parent-type": "scm", "parent-id": "scm.p", "name": "PHOTO", "value": "?",
        "data-type": "blob", "input-format": ""},
       {"id": "m.q", "parent-type": "scm", "parent-id": "scm.q", "name": "SEEN",
        "value": "2016****", "data-type": "date", "input-format": ""},
       {"id": "m.k", "parent-type": "scm", "parent-id": "scm.k", "name": "WOKE",
        "value": "0630**", "data-type": "time", "input-format": ""},
       {"id": "m.b", "parent-type": "scm", "parent-id": "scm.b", "name": "BROKEN",
        "value": "garbage", "data-type": "date", "input-format": ""}],
     "event-templates": {
       "HEADACHE": [{"name": "SEVERITY", "data-type": "integer", "input-format": "9"}],
       "DIZZINESS": [{"name": "FELL", "data-type": "yes-no"}]}}
  ]
})json";

// The stored study of that patient (protocol PRO-R), built with the data model: version v1 with
// scheduled events on occasions 1, 0 and 2 (one disabled, one of another schedule, one whose
// timepoint is complete, one whose date is unknown) and two unscheduled events, of which the
// patient may start one; version v2 with an event on the same timepoint. Morning's widgets
// have the sequence numbers 3, 1, 2 and 3 (a tie), one of them a composite; Evening names a
// widget and a measurement that are not stored (erase `gone` and `deleted` after storing) and
// a measurement without a value record. Morning's condition is resolved under "scm", the
// unscheduled event's under the occurrence ("atp").
struct PatientStudy
{
    // Held together with the items, which are created with a raw pointer to it.
    std::shared_ptr<DataModel::Cfg::Database> database;
    std::shared_ptr<DataModel::Cfg::StudyVersion> v1;
    std::shared_ptr<DataModel::Cfg::StudyVersion> v2;
    // Keyed by event name, across both versions. Two events of the same name would overwrite each
    // other here, so names must stay unique.
    std::map<std::string, std::shared_ptr<DataModel::Cfg::ScheduledEvent>> events;
    std::map<std::string, std::shared_ptr<DataModel::Cfg::UnscheduledEvent>> unscheduled;
    // Keyed by the measurement's own name. The erased one is not in the map, so it has no
    // "{m:...}" placeholder.
    std::map<std::string, std::shared_ptr<DataModel::Cfg::Measurement>> measurements;
    std::map<std::string, std::shared_ptr<DataModel::Cfg::Widget>> widgets;
    // Stored and then erased: named by Evening and by the widget "broken".
    std::shared_ptr<DataModel::Cfg::Widget> gone;
    // Kept so that a test fixture can find the id to erase after storing.
    std::shared_ptr<DataModel::Cfg::Measurement> deleted;

    // Every item id by name, as "{e:name}" (scheduled events), "{u:name}" (unscheduled events),
    // "{m:name}" (measurements) and "{w:name}" (widgets), for texts with placeholders.
    std::map<std::string, std::string> ids() const
    {
        std::map<std::string, std::string> result;
        // Generic, because the four maps hold different item types and share nothing but
        // currentId().
        const auto add = [&](const std::string& kind, const auto& items)
        {
            for (const auto& [name, item] : items)
                result["{" + kind + ":" + name + "}"] = item->currentId();
        };
        add("e", events);
        add("u", unscheduled);
        add("m", measurements);
        add("w", widgets);
        return result;
    }
};

// Works in memory only; storing and erasing are left to the caller. The order of the steps
// matters: conditions contain the ids of measurements and events, and widgets need their
// measurements, so those must be created first.
inline PatientStudy buildPatientStudy(const std::string& databaseName)
{
    using namespace DataModel::Cfg;
    PatientStudy s;
    s.database = std::make_shared<Database>(databaseName);
    Database* db = s.database.get();
    auto study = StudyInfo::create(db);
    study->setName("PRO-R");
    // Equals the patient's "protocol-id" in the fixture, which links the patient to this study.
    study->setEdcInformation("protocol-id", "PRO-R");
    s.v1 = StudyVersion::createNamed(db, "v1", "");
    s.v2 = StudyVersion::createNamed(db, "v2", "");
    study->addVersion(s.v1);
    study->addVersion(s.v2);

    // Gives a version one schedule with one element. Both versions use the name SCH-1, the
    // patient's schedule.
    const auto element = [&](const std::shared_ptr<StudyVersion>& version)
    {
        auto schedule = StudySchedule::createNamed(db, "SCH-1", "");
        version->addSchedule(schedule);
        auto made = ScheduleElement::createNamed(db, "Week 1", "");
        schedule->addElement(made);
        return made;
    };
    const auto week1 = element(s.v1);
    const auto otherWeek = element(s.v2);
    // The timepoint matches an "sct-id" of the fixture and the occasion a number in
    // "openOccasions". The schedule id is stored on the event itself, so it can differ from the
    // schedule the event hangs under.
    const auto scheduled = [&](const std::shared_ptr<ScheduleElement>& where,
                               const std::string& name, const std::string& timepoint,
                               const std::string& occasion, const std::string& schedule,
                               bool enabled)
    {
        auto event = ScheduledEvent::createNamed(db, name, name + " measurements");
        event->setEdcInformation("id", timepoint);
        event->setEdcInformation("occas-nr", occasion);
        event->setEdcInformation("schedule-id", schedule);
        event->setEnabled(enabled);
        where->addScheduledEvent(event, false);
        s.events[name] = event;
        return event;
    };
    // The baseline: timepoint sct.1 has a date and incomplete data, occasion 1 is open, and the
    // schedule is the patient's. The events below mostly change one of these things.
    auto morning = scheduled(week1, "Morning", "sct.1", "1", "SCH-1", true);
    // sct.3 is the timepoint whose data are marked complete.
    scheduled(week1, "Done", "sct.3", "1", "SCH-1", true);
    // Same timepoint, occasion and schedule as Morning; the enabled flag is what differs.
    scheduled(week1, "Disabled", "sct.1", "1", "SCH-1", false);
    // Placed under SCH-1 like its neighbours, but its own schedule id says SCH-2.
    scheduled(week1, "OtherSchedule", "sct.1", "1", "SCH-2", true);
    // Combines occasion 0 and schedule "ANY" with sct.6, whose expected date in the fixture is
    // "!".
    scheduled(week1, "Anytime", "sct.6", "0", "ANY", true);
    auto evening = scheduled(week1, "Evening", "sct.4", "2", "SCH-1", true);
    // The expected date of sct.2 is "?" in the fixture.
    scheduled(week1, "NoDate", "sct.2", "2", "SCH-1", true);
    // Repeats Morning's settings in v2, so the version is all that tells the two apart.
    scheduled(otherWeek, "OtherVersion", "sct.1", "1", "SCH-1", true);

    // The capture id matches "parent-id" and the field matches "name" in the fixture's value
    // records: "scm.w" with "WEIGHT" leads to m.w and its value 72. The measurement is registered
    // but not yet part of an event.
    const auto measurement = [&](const std::shared_ptr<Measurement>& made,
                                 const std::string& capture, const std::string& field)
    {
        made->setEdcInformation("id", capture);
        made->setEdcInformation("field_name", field);
        s.measurements[made->name()] = made;
        return made;
    };
    auto weight =
        measurement(Measurement::createNumber(db, "weight", "", 20, 300, 1, 0, 70, "kg", ""),
                    "scm.w", "WEIGHT");
    auto height =
        measurement(Measurement::createNumber(db, "height", "", 50, 250, 1, 0, 170, "cm", ""),
                    "scm.h", "HEIGHT");
    auto visit =
        measurement(Measurement::createDate(db, "visit", "", "yyyy-MM-dd"), "scm.v", "VISIT");
    auto note = measurement(Measurement::createText(db, "note", "", 80, true), "scm.n", "NOTE");
    auto at = measurement(Measurement::createDateTime(db, "at", "", "yyyy-MM-ddTHH:mm:ss"), "scm.t",
                          "MEASURED-AT");
    // Reachable through the measurements map; neither Morning nor Evening contains it.
    measurement(Measurement::createBlob(db, "photo", ""), "scm.p", "PHOTO");
    // The fixture has no record under scm.x, so a read of this value finds nothing.
    auto missing = measurement(Measurement::createNumber(db, "missing", "", 0, 9, 1, 0, 0, "", ""),
                               "scm.x", "MISSING");
    // Created without the helper above, which would have put it in the measurements map.
    s.deleted = Measurement::createNumber(db, "deleted", "", 0, 9, 1, 0, 0, "", "");
    s.deleted->setEdcInformation("id", "scm.d");
    for (const auto& made : {weight, height, visit, note})
        morning->addMeasurement(made);
    for (const auto& made : {at, missing, s.deleted})
        evening->addMeasurement(made);

    // Takes the base type Event, so it serves scheduled and unscheduled events alike. The sequence
    // is set by hand and need not follow the order of the calls: Morning receives 3, 1, 2, 3,
    // which sorts to visit, bmi and then the tie of note and tie.
    const auto widget = [&](const std::shared_ptr<Event>& event, const std::string& name,
                            unsigned sequence, std::shared_ptr<Widget> made)
    {
        made->setName(name);
        made->setEdcInformation("id", "w." + name);
        made->setSequence(sequence);
        event->addWidget(made);
        s.widgets[name] = made;
        return made;
    };
    widget(morning, "note", 3, Widget::createForMeasurement(note));
    // The condition names weight, not the visit measurement that this widget shows.
    widget(morning, "visit", 1, Widget::createForMeasurement(visit))
        ->setCondition(conditionFrom(Poco::format(R"({"measurement":"%s"})", weight->id())));
    auto bmi = widget(morning, "bmi", 2, Widget::create(db));
    bmi->setWidgetType(DataModel::WidgetType::CALCULATE_BMI);
    // The composite takes its measurements by position: weight at 0, height at 1.
    bmi->addMeasurementAt(0, weight, weight->typeInformation());
    bmi->addMeasurementAt(1, height, height->typeInformation());
    // conditionFrom only turns the JSON text into an object here. The result is copied into a new
    // Generic and has nothing to do with a condition.
    bmi->setAppInformation(
        std::make_shared<DataModel::Generic>(*conditionFrom(R"({"unit":"kg/m2"})")));
    widget(morning, "tie", 3, Widget::createFieldText(db, "tie", "no measurements"));
    // Refers to the event itself as well as to weight, so it can be set only once both have ids.
    morning->setCondition(conditionFrom(
        Poco::format(R"({"all":[{"measurement":"%s","above":70}],"scheduledEvent":"%s"})",
                     weight->id(), morning->id())));
    // Morning is the only event here that gets a notification.
    auto notification = std::make_shared<DataModel::Notification>();
    notification->setSms(true);
    notification->setMessage("Time to measure");
    notification->setOffset(-30);
    morning->setNotification(notification);

    // Made without the helper, so it has no entry in the widgets map. It has to be added to
    // Evening all the same: the event must be stored with a reference that later leads nowhere.
    s.gone = Widget::createForMeasurement(at);
    evening->addWidget(s.gone);
    // Again the call order differs from the sequence, which runs no-record, at, broken.
    widget(evening, "at", 5, Widget::createForMeasurement(at));
    widget(evening, "no-record", 4, Widget::createForMeasurement(missing));
    widget(evening, "broken", 6, Widget::createForMeasurement(s.deleted));

    // The "activ-name" is what the fixture's "allowedEvents" refers to. HEADACHE is in both
    // places, DIZZINESS is stored but not allowed, and UNKNOWN-EVENT is allowed but not stored.
    const auto startable = [&](const std::string& name, const std::string& definition)
    {
        auto event = UnscheduledEvent::createNamed(db, name, "Report " + name);
        event->setEdcInformation("id", definition);
        event->setEdcInformation("activ-name", name);
        event->setEnabled(true);
        s.v1->addUnscheduledEvent(event);
        s.unscheduled[name] = event;
        return event;
    };
    auto headache = startable("HEADACHE", "evd.1");
    startable("DIZZINESS", "evd.2");
    // Its field name matches SEVERITY in the fixture's HEADACHE template. The patient's
    // measurement list has no such record, as this value belongs to an event that is yet to be
    // started.
    auto severity =
        measurement(Measurement::createNumber(db, "severity", "", 0, 9, 1, 0, 5, "", ""), "evm.sev",
                    "SEVERITY");
    headache->addMeasurement(severity);
    headache->setCondition(conditionFrom(Poco::format(R"({"measurement":"%s"})", severity->id())));
    widget(headache, "severity", 1, Widget::createForMeasurement(severity));
    return s;
}

inline const std::string kStudy = "patient.study";  // the database PATIENT_STUDY
// Must equal the pid in the fixture, as kPwd must equal its password.
inline const std::string kPid = "P-R";
inline const std::string kPwd = "pw-r";

// Tests of the patient P-R of the fake with the study PATIENT_STUDY stored in the stand-in.
class PatientStudyTest : public PatientTest
{
public:
    // The order counts: the base class is set up first, the fake then gets this patient in place
    // of the default one, and the study is stored before the two items are erased. If an ASSERT
    // here fails, GoogleTest skips the test body, so no test runs with a null patient_.
    void SetUp() override
    {
        PatientTest::SetUp();
        fake().reset(kStudyPatientFixture);
        study_ = buildPatientStudy(kStudy);
        DataModel::Cfg::MongoConnection connection(host(), static_cast<int>(port()));
        ASSERT_TRUE(connection.storeDatabase(*study_.database));
        // The first pair spells out its type so that the element type of the list can be deduced;
        // the second may then use plain braces.
        for (const auto& [collection, id] :
             {std::pair<std::string, std::string>{"widget", study_.gone->currentId()},
              {"measurement", study_.deleted->currentId()}})
        {
            Poco::MongoDB::Document filter;
            // The id has to be wrapped in an ObjectId, because MongoDB does not match a plain
            // string against an ObjectId value.
            filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
            // Takes the database name as it is stored, not the form in kStudy. Only the item's own
            // document goes; what refers to it stays.
            ASSERT_TRUE(client().remove("PATIENT_STUDY", collection, filter).succeeded());
        }
        patient_ = connector();
    }

    // The text with the study's "{kind:name}" placeholders replaced by the items' ids.
    std::string expand(std::string text) const
    {
        // A placeholder with an unknown name is left in the text, so a typing error shows up in
        // the comparison.
        for (const auto& [placeholder, id] : study_.ids())
            Poco::replaceInPlace(text, placeholder, id);
        return text;
    }
    // Takes the kind with the name: id("w:note") looks up "{w:note}". An unknown name gives back
    // the placeholder itself, not an empty string.
    std::string id(const std::string& name) const { return expand("{" + name + "}"); }

    template <class T>
    static std::string json(const std::shared_ptr<T>& item)
    {
        // A Poco object made with default options writes its keys in sorted order, so the text
        // does not depend on the order in which toJSON sets them.
        Poco::JSON::Object object;
        item->toJSON(object);
        std::ostringstream text;
        Poco::JSON::Stringifier::stringify(object, text);
        return text.str();
    }
    template <class T>
    static std::string json(const std::vector<std::shared_ptr<T>>& items)
    {
        // One item per line, with no line break at the end; an empty list gives an empty text.
        std::string text;
        for (const auto& item : items)
            text += (text.empty() ? "" : "\n") + json(item);
        return text;
    }

    // The measurement reads the fake received, as "parent type:parent id" ("none" without
    // parent) in order.
    static std::vector<std::string> measurementParents()
    {
        std::vector<std::string> parents;
        for (const auto& request : sent())
        {
            // Relies on the name being the first parameter, which is also the order the request
            // tests expect.
            if (request.parameters.at(0) != "name=measurement")
                continue;
            const auto at = request.body.find("<parent id='");
            if (at == std::string::npos)
            {
                // A read by record id has no parent. It still gets an entry, so positions in the
                // result match the order of the reads.
                parents.push_back("none");
                continue;
            }
            // The marker "<parent id='" is 12 characters long and "type='" is 6. For "<parent
            // id='scm.1' type='scm'/>" at position 0 the id runs from 12 to 17 and the type starts
            // at 25, which gives "scm:scm.1".
            const auto idEnd = request.body.find('\'', at + 12);
            const auto typeAt = request.body.find("type='", idEnd) + 6;
            parents.push_back(
                request.body.substr(typeAt, request.body.find('\'', typeAt) - typeAt) + ":" +
                request.body.substr(at + 12, idEnd - at - 12));
        }
        return parents;
    }

protected:
    // The study as it was built. It still holds the two erased items, so their ids remain
    // available to tests.
    PatientStudy study_;
    // Null until the last step of SetUp. GoogleTest makes a new fixture object for each test, so
    // the connector is not shared between tests.
    std::unique_ptr<EdcConnector::VelmoranPatientConnector> patient_;
};

}  // namespace Testing
