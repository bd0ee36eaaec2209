/*
 * Imports a study design from a fake server and checks both sides: the requests in the order they
 * were sent, and the items they left in the configuration database. The constants describe one
 * demo design three times, as request bodies, as timepoints and as measurements, so a change to
 * the design has to be carried through all of them. Tests of the failing paths arm a fault for one
 * request, run the import and compare the log with the beginning of the same request chain. The
 * fake is shared by the suite and reset before each test.
 */
#include <Poco/JSON/Object.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "tests/integration/edcconnector/StudyDesign.h"
#include "tests/support/CaseName.h"

using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::ScheduleElement;
using DataModel::Cfg::StudySchedule;
using DataModel::Cfg::UnscheduledEvent;
using DataModel::Cfg::Widget;
using EdcConnector::Status;
using Testing::describe;

namespace
{

// Ends with the separator, so a test appends the name of the method expected to have set the
// status last.
const std::string kContext = "VelmoranStudyImporter::EdcConnector::VelmoranStudyImporter::";
// Leaves the xmlreq element open; whoever appends to it has to close it.
const std::string kHead = "<?xml version='1.0' encoding='UTF-8'?><xmlreq>";
// Bodies are compared as whole strings, so the order of the names matters as much as the names.
const std::string kMeasurementFields =
    "<fields>codelist-values,confirm-above,confirm-below,data-type,descrp,input-format,name,"
    "refuse-above,refuse-below,unit</fields>";

struct Sent
{
    std::string name;
    std::string body;
};

// Builds the body of a request for the children of one record. The fields may be empty, as for
// eventdefinition, and the parent element then follows the head directly.
Sent design(const std::string& name, const std::string& fields, const std::string& parent,
            const std::string& type)
{
    return {name, kHead + fields + "<parent id='" + parent + "' type='" + type + "'/></xmlreq>"};
}

// The parent's type picks the request: 'sct' asks for scheduled-measurement, anything else for
// event-measurement. Both ask for the same fields.
Sent measurements(const std::string& parent, const std::string& type)
{
    return design(type == "sct" ? "scheduled-measurement" : "event-measurement", kMeasurementFields,
                  parent, type);
}

Sent timepoints(const std::string& element)
{
    return design("scheduled-timepoint",
                  "<fields>activ-name,descrp,occas-nr,schedule-id,study-day,clock-time,"
                  "protocol-time</fields>",
                  element, "sce");
}

Sent elements(const std::string& schedule)
{
    return design("schedule-element",
                  "<fields>zeropoint-activity,timtab-name,descrp,occas-nr</fields>", schedule,
                  "sch");
}

// The demo design's whole chain, depth first.
const std::vector<Sent> kDemoChain{
    {"protocol", kHead + "<fields>short-title,protocol-id</fields>"
                         "<filter op='EQ' field='protocol-id'>DEMO-1</filter></xmlreq>"},
    design("study-schedule", "<fields>schedule-id,descrp</fields>", "DEMO-1", "pro"),
    elements("sch.bp"),
    timepoints("sce.bp.base"),
    measurements("sct.bp.base.am", "sct"),
    measurements("sct.bp.base.pm", "sct"),
    timepoints("sce.bp.w1"),
    measurements("sct.bp.w1.prep", "sct"),
    measurements("sct.bp.w1", "sct"),
    elements("sch.fu"),
    timepoints("sce.fu.m3"),
    measurements("sct.fu.m3.fast", "sct"),
    measurements("sct.fu.m3", "sct"),
    measurements("sct.fu.m3.call", "sct"),
    design("eventdefinition", "", "DEMO-1", "pro"),
    measurements("evd.headache", "evd"),
    measurements("evd.dizzy", "evd")};

class StudyImporterTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { fake_ = std::make_unique<Testing::VelmoranFake>(); }
    static void TearDownTestSuite() { fake_.reset(); }
    void SetUp() override { fake_->reset(); }

    // The requests of the import: the log without the login.
    std::vector<Sent> sent()
    {
        // Parameters stand in a fixed order: uid at index 0, name at 1, then session and mode.
        // Logins are skipped, so an empty result means that no design request went out, not that
        // the server was never reached.
        std::vector<Sent> result;
        auto log = fake_->requests();
        for (unsigned i = 0; i < log->size(); ++i)
        {
            auto entry = log->getObject(i);
            const auto parameters = Testing::VelmoranFake::parameters(entry);
            if (parameters.at(1) == "name=login")
                continue;
            // Checked here for each request, so that every test calling this function also proves
            // that the import reads with mode r and stays in the session S1.
            EXPECT_EQ(std::vector<std::string>(parameters.begin() + 2, parameters.end()),
                      (std::vector<std::string>{"session=S1", "mode=r"}));
            // Drops the five characters of 'name=', so that 'name=protocol' becomes 'protocol'.
            result.push_back({parameters.at(1).substr(5), entry->getValue<std::string>("body")});
        }
        return result;
    }

    static std::unique_ptr<Testing::VelmoranFake> fake_;
    // Built anew for each test. It can bind to the shared fake because SetUpTestSuite runs before
    // the first fixture object is constructed.
    Testing::DesignImport import_{*fake_};
};

std::unique_ptr<Testing::VelmoranFake> StudyImporterTest::fake_;

// Looks the measurement up by the record id of the server, not by the database's own id. The
// result is null when there is none, which the test of the skipped record relies on.
std::shared_ptr<Measurement> measurementOf(const Database& database, const std::string& recordId)
{
    return database.findMeasurementIf([&](const Measurement& m)
                                      { return m.edcInformation("id", "") == recordId; });
}

// One expected measurement together with its default widget. The type information is written as
// describe returns it, as key=value pairs joined by semicolons, so the order of the keys counts.
struct MeasurementCase
{
    std::string recordId;
    std::string event;  // record id of its event
    std::string name;
    int dataType;
    unsigned sequence;
    unsigned branch;
    std::string typeInformation;
    int widgetType;
    std::string widgetTypeInformation;  // "" when as the measurement's
};

// Matches an empty text or a whole number of up to three digits without a leading zero: '0' and
// '155' fit, '007' and '1000' do not. The upper bound in the braces is the number of digits minus
// one, so the patterns below with {0,1} allow two digits and the one with {0,0} allows one.
const std::string kByte3 = R"(^((0|([1-9]([0-9]{0,2}))))?$)";
// The default is the middle of minimum and maximum, rounded to the precision: (60 + 250) / 2 =
// 155, (34 + 43) / 2 = 38.5, and (0 + 999) / 2 = 499.5, which becomes 500 at precision 0. The step
// is one unit of the last decimal place. The sequence numbers belong to one series that elements,
// timepoints, events and measurements share, 1 to 35 without a gap, so a record added in the
// middle moves all numbers after it.
const std::vector<MeasurementCase> kDemoMeasurements{
    {"scm.sys.1", "sct.bp.base.am", "SYSTOLIC", 3, 3, 0x1,
     "default=155;format=" + kByte3 + ";maximum=250;minimum=60;precision=0;step=1;unit=mmHg",
     0x20001, ""},
    {"scm.dia.1", "sct.bp.base.am", "DIASTOLIC", 3, 4, 0x1,
     "default=95;format=" + kByte3 + ";maximum=150;minimum=40;precision=0;step=1;unit=mmHg",
     0x20001, ""},
    {"scm.weight", "sct.bp.base.am", "WEIGHT", 3, 5, 0x1,
     R"(default=150;format=^((0|([1-9]([0-9]{0,2})))(\.\d{0,1})?)?$;maximum=300;minimum=0;)"
     "precision=1;step=0.1;unit=kg",
     0x20001, ""},
    {"scm.smoker", "sct.bp.base.am", "SMOKER", 4, 6, 0x1, "no=no;yes=yes", 0x40001, ""},
    {"scm.meds", "sct.bp.base.am", "MEDICATION", 7, 7, 0x1, "1=None;2=One;3=Two or more", 0x200001,
     ""},
    {"scm.sys.2", "sct.bp.base.pm", "SYSTOLIC", 3, 9, 0x1,
     "default=155;format=" + kByte3 + ";maximum=250;minimum=60;precision=0;step=1;unit=mmHg",
     0x20001, ""},
    {"scm.dia.2", "sct.bp.base.pm", "DIASTOLIC", 3, 10, 0x1,
     "default=95;format=" + kByte3 + ";maximum=150;minimum=40;precision=0;step=1;unit=mmHg",
     0x20001, ""},
    {"scm.measured", "sct.bp.base.pm", "MEASURED-AT", 2, 11, 0x1, "format=yyyy-MM-ddTHH:mm:ss",
     0x10003, ""},
    {"scm.cuff", "sct.bp.w1.prep", "CUFF-PHOTO", 6, 14, 0x1, "", 0x100002, "null"},
    {"scm.visit", "sct.bp.w1", "VISIT-DATE", 0, 16, 0x1, "format=yyyy-MM-dd", 0x10001, ""},
    {"scm.wake", "sct.bp.w1", "WAKE-TIME", 1, 17, 0x1, "format=HH:mm:ss", 0x10002, ""},
    {"scm.note", "sct.bp.w1", "NOTE", 5, 18, 0x1, "max-length=80;single-line=true", 0x80002, ""},
    {"scm.diary", "sct.bp.w1", "DIARY", 5, 19, 0x1, "max-length=32768;single-line=false", 0x80001,
     ""},
    {"scm.fasting", "sct.fu.m3.fast", "FASTING", 4, 22, 0x3, "no=no;yes=yes", 0x40001, ""},
    {"scm.sys.3", "sct.fu.m3", "SYSTOLIC", 3, 24, 0x3,
     "default=155;format=" + kByte3 + ";maximum=250;minimum=60;precision=0;step=1;unit=mmHg",
     0x20001, ""},
    {"scm.pulse", "sct.fu.m3", "PULSE", 3, 25, 0x3,
     "default=500;format=" + kByte3 + ";maximum=999;minimum=0;precision=0;step=1;unit=bpm", 0x20001,
     ""},
    {"scm.weight-change", "sct.fu.m3", "WEIGHT-CHANGE", 3, 26, 0x3,
     R"(default=0;format=^-?((0|([1-9]([0-9]{0,1})))(\.\d{0,1})?)?$;maximum=99.9;minimum=-99.9;)"
     "precision=1;step=0.1;unit=kg",
     0x20001, ""},
    {"scm.wellbeing", "sct.fu.m3.call", "WELLBEING", 7, 28, 0x3, "1=Well;2=So-so;3=Unwell",
     0x200001, ""},
    {"evm.severity", "evd.headache", "SEVERITY", 3, 30, 0x80000000,
     R"(default=3;format=^((0|([1-9]([0-9]{0,0}))))?$;maximum=5;minimum=1;precision=0;step=1;)"
     "unit=",
     0x20001, ""},
    {"evm.onset", "evd.headache", "ONSET", 2, 31, 0x80000000, "format=yyyy-MM-ddTHH:mm:ss", 0x10003,
     ""},
    {"evm.temperature", "evd.headache", "TEMPERATURE", 3, 32, 0x80000000,
     R"(default=38.5;format=^((0|([1-9]([0-9]{0,1})))(\.\d{0,1})?)?$;maximum=43;minimum=34;)"
     "precision=1;step=0.1;unit=°C",
     0x20001, ""},
    {"evm.fell", "evd.dizzy", "FELL", 4, 34, 0x80000000, "no=no;yes=yes", 0x40001, ""},
    {"evm.what", "evd.dizzy", "WHAT-HAPPENED", 5, 35, 0x80000000, "max-length=200;single-line=true",
     0x80002, ""}};

// Times are in minutes. The number is the record's occas-nr and may leave gaps, unlike the
// sequence, which the import assigns.
struct TimepointCase
{
    std::string recordId;
    std::string element;
    std::string name;
    unsigned sequence;
    unsigned branch;
    int number;
    int executionTime;
    int referenceTime;
    bool isReference;
};

// An execution time is whole days plus the time of day: 10590 = 7 * 1440 + 510, the seventh day
// after day zero at 08:30. The reference time is a value of its own and not always the difference
// to the reference timepoint: BASELINE-EVENING has 1230 - 480 = 750, but for WEEK-1-PREP the
// difference would be 8340 - 10590 = -2250 while -3075 is expected.
const std::vector<TimepointCase> kDemoTimepoints{
    {"sct.bp.base.am", "sce.bp.base", "BASELINE", 2, 0x1, 1, 480, 0, true},
    {"sct.bp.base.pm", "sce.bp.base", "BASELINE-EVENING", 8, 0x1, 2, 1230, 750, false},
    {"sct.bp.w1.prep", "sce.bp.w1", "WEEK-1-PREP", 13, 0x1, 3, 8340, -3075, false},
    {"sct.bp.w1", "sce.bp.w1", "WEEK-1", 15, 0x1, 4, 10590, 0, true},
    {"sct.fu.m3.fast", "sce.fu.m3", "MONTH-3-FASTING", 21, 0x3, 9, 130050, -90, false},
    {"sct.fu.m3", "sce.fu.m3", "MONTH-3", 23, 0x3, 10, 130140, 0, true},
    {"sct.fu.m3.call", "sce.fu.m3", "MONTH-3-CALL", 27, 0x3, 11, 133020, 2880, false}};

}  // namespace

TEST_F(StudyImporterTest, ImportsTheDemoDesignDepthFirst)
{
    Testing::LogCapture log("VelmoranStudyImporter");
    auto database = Testing::DesignImport::prepared();
    Status status;
    ASSERT_TRUE(import_.run(*database, true, status)) << status.getMessage();

    const auto requests = sent();
    // Has to stop the test on a mismatch, as the loop uses the same index for both lists.
    ASSERT_EQ(requests.size(), kDemoChain.size());
    for (std::size_t i = 0; i < requests.size(); ++i)
    {
        EXPECT_EQ(requests[i].name, kDemoChain[i].name) << i;
        EXPECT_EQ(requests[i].body, kDemoChain[i].body) << i;
    }
    // The last request of the chain asks for event measurements, and its context is still in the
    // status after a successful run.
    EXPECT_EQ(status.getContext(), kContext + "requestEventMeasurement");

    // The study item takes the protocol.
    auto study = database->findStudyInfoByName("DEMO-1");
    ASSERT_TRUE(study);
    EXPECT_EQ(study->description(), "Demo study: blood pressure at home");
    EXPECT_EQ(study->edcInformation("id", ""), "pro.demo1");
    EXPECT_EQ(study->edcInformation("name", ""), "Protocol");
    EXPECT_EQ(study->edcInformation("field_name", ""), "DEMO-1");
    EXPECT_EQ(study->edcInformation("field_desc", ""), "Demo study: blood pressure at home");
    EXPECT_EQ(study->edcInformation("protocol-id", ""), "DEMO-1");

    auto version = database->studyVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->name(), "v1");
    EXPECT_EQ(version->state(), "Draft");
    std::vector<std::string> schedules;
    for (const auto& id : version->scheduleIds())
        schedules.push_back(database->findStudyScheduleById(id)->edcInformation("id", ""));
    EXPECT_EQ(schedules, (std::vector<std::string>{"sch.bp", "sch.fu"}));
    auto followUp = database->findStudyScheduleById(version->scheduleIds().at(1));
    EXPECT_EQ(followUp->name(), "FOLLOW-UP");
    EXPECT_EQ(followUp->description(), "Follow-up visits");
    EXPECT_EQ(followUp->edcInformation("name", ""), "study-schedule");
    EXPECT_EQ(followUp->edcInformation("field_name", ""), "FOLLOW-UP");
    EXPECT_EQ(followUp->edcInformation("field_desc", ""), "Follow-up visits");
    // A schedule takes no part in the numbering and has no mask of its own; its elements carry
    // both.
    EXPECT_EQ(followUp->branch(), 0u);
    EXPECT_EQ(followUp->sequence(), 0u);

    // Elements: the schedule's mask, numbered before their timepoints.
    struct ElementCase
    {
        std::string recordId;
        std::string schedule;
        std::string name;
        unsigned sequence;
        unsigned branch;
        int number;
        std::string reference;
    };
    for (const ElementCase& c :
         {ElementCase{"sce.bp.base", "sch.bp", "Baseline", 1, 0x1, 1, "sct.bp.base.am"},
          ElementCase{"sce.bp.w1", "sch.bp", "Week 1", 12, 0x1, 2, "sct.bp.w1"},
          ElementCase{"sce.fu.m3", "sch.fu", "Month 3", 20, 0x3, 10, "sct.fu.m3"}})
    {
        SCOPED_TRACE(c.recordId);
        auto element = Testing::itemOfRecord<ScheduleElement>(*database, c.recordId);
        ASSERT_TRUE(element);
        auto schedule = Testing::itemOfRecord<StudySchedule>(*database, c.schedule);
        EXPECT_NE(
            std::find(schedule->elementIds().begin(), schedule->elementIds().end(), element->id()),
            schedule->elementIds().end());
        EXPECT_EQ(element->name(), c.name);
        EXPECT_EQ(element->edcInformation("name", ""), "schedule-element");
        EXPECT_EQ(element->edcInformation("field_name", ""), c.name);
        EXPECT_EQ(element->edcInformation("occas-nr", ""), std::to_string(c.number));
        EXPECT_EQ(element->sequence(), c.sequence);
        EXPECT_EQ(element->branch(), c.branch);
        EXPECT_EQ(element->number(), c.number);
        EXPECT_EQ(element->versionId(), version->id());
        // The reference point holds the database id of a timepoint, so the record id from the
        // table has to be resolved first.
        EXPECT_EQ(element->referencePoint(),
                  Testing::itemOfRecord<ScheduledEvent>(*database, c.reference)->id());
    }

    for (const TimepointCase& c : kDemoTimepoints)
    {
        SCOPED_TRACE(c.recordId);
        auto event = Testing::itemOfRecord<ScheduledEvent>(*database, c.recordId);
        ASSERT_TRUE(event);
        auto element = Testing::itemOfRecord<ScheduleElement>(*database, c.element);
        EXPECT_NE(std::find(element->scheduledEventIds().begin(),
                            element->scheduledEventIds().end(), event->id()),
                  element->scheduledEventIds().end());
        EXPECT_EQ(event->name(), c.name);
        EXPECT_EQ(event->edcInformation("name", ""), "scheduled-timepoint");
        EXPECT_EQ(event->edcInformation("field_name", ""), c.name);
        EXPECT_EQ(event->edcInformation("field_desc", ""), event->description());
        EXPECT_EQ(event->edcInformation("occas-nr", ""), std::to_string(c.number));
        EXPECT_EQ(event->edcInformation("schedule-id", ""),
                  c.branch == 1 ? "BP-HOME" : "FOLLOW-UP");
        EXPECT_EQ(event->sequence(), c.sequence);
        EXPECT_EQ(event->branch(), c.branch);
        EXPECT_EQ(event->number(), c.number);
        EXPECT_EQ(event->executionTime(), c.executionTime);
        EXPECT_EQ(event->referenceTime(), c.referenceTime);
        // Compares both ways: the marked timepoint must be the reference of its element, and the
        // others must not be.
        EXPECT_EQ(element->referencePoint() == event->id(), c.isReference);
        EXPECT_EQ(event->window()->start(), -300);
        EXPECT_EQ(event->window()->end(), 300);
        EXPECT_FALSE(event->hasNotification());
        EXPECT_FALSE(event->isEnabled());
    }

    std::vector<std::string> unscheduled;
    // Each event is folded into one line of text, so a single comparison covers order, names,
    // sequence and branch. The branch 2147483648 is 0x80000000, the highest bit of 32, as in the
    // table of measurements.
    for (const auto& id : version->unscheduledEventIds())
    {
        auto event = database->findUnscheduledEventById(id);
        unscheduled.push_back(event->edcInformation("id", "") + " " + event->name() + " " +
                              event->edcInformation("activ-name", "") + " " +
                              std::to_string(event->sequence()) + " " +
                              std::to_string(event->branch()));
        EXPECT_EQ(event->edcInformation("name", ""), "EventDefinition");
    }
    EXPECT_EQ(unscheduled,
              (std::vector<std::string>{"evd.headache HEADACHE HEADACHE 29 2147483648",
                                        "evd.dizzy DIZZINESS DIZZINESS 33 2147483648"}));

    // Every measurement with its type information and default widget; the unsupported one is
    // skipped with its warning.
    std::size_t measurementCount = 0;
    // The count is returned after the increment and is therefore never zero, so it converts to
    // true like the explicit return in the other traversals.
    database->list<Measurement>().forEach([&](auto&) { return ++measurementCount; });
    EXPECT_EQ(measurementCount, kDemoMeasurements.size());
    EXPECT_EQ(database->list<Widget>().size(), kDemoMeasurements.size());
    EXPECT_FALSE(measurementOf(*database, "evm.sketch"));
    EXPECT_EQ(log.count("Warning: unsupported datatype 'drawing'; skipping scheduled-event."), 1u);
    // Collects database ids per event in the order of the table, which lets the last loop check
    // the order of the measurements inside each event.
    std::map<std::string, std::vector<std::string>> measurementsOfEvent;
    for (const MeasurementCase& c : kDemoMeasurements)
    {
        SCOPED_TRACE(c.recordId);
        auto measurement = measurementOf(*database, c.recordId);
        ASSERT_TRUE(measurement);
        EXPECT_EQ(measurement->name(), c.name);
        EXPECT_EQ(measurement->edcInformation("name", ""),
                  c.event.substr(0, 3) == "sct" ? "scheduled-measurement" : "EventMeasurement");
        EXPECT_EQ(measurement->edcInformation("field_name", ""), c.name);
        EXPECT_EQ(measurement->edcInformation("field_desc", ""), measurement->description());
        EXPECT_EQ(measurement->dataType().code(), c.dataType);
        EXPECT_EQ(measurement->sequence(), c.sequence);
        EXPECT_EQ(measurement->branch(), c.branch);
        EXPECT_EQ(measurement->versionId(), version->id());
        EXPECT_EQ(describe(measurement->typeInformation()), c.typeInformation);
        measurementsOfEvent[c.event].push_back(measurement->id());

        // The widget is found through its measurement, and the check of measurementIds then makes
        // sure that it shows no other.
        auto widget = database->findWidgetIf([&](const Widget& w)
                                             { return w.hasMeasurement(measurement->id()); });
        ASSERT_TRUE(widget);
        EXPECT_EQ(widget->widgetType().code(), c.widgetType);
        EXPECT_EQ(widget->name(), c.name);
        EXPECT_EQ(widget->description(), measurement->description());
        EXPECT_EQ(widget->sequence(), c.sequence);
        EXPECT_EQ(widget->branch(), c.branch);
        EXPECT_EQ(widget->versionId(), version->id());
        EXPECT_EQ(widget->measurementIds(), std::vector<std::string>{measurement->id()});
        EXPECT_EQ(describe(widget->typeInformation(0)),
                  c.widgetTypeInformation.empty() ? c.typeInformation : c.widgetTypeInformation);
    }
    for (const auto& [recordId, ids] : measurementsOfEvent)
    {
        SCOPED_TRACE(recordId);
        // The table does not say which kind of event a record id belongs to, so the scheduled ones
        // are tried first and the unscheduled ones when that gives null.
        std::shared_ptr<DataModel::Cfg::Event> event =
            Testing::itemOfRecord<ScheduledEvent>(*database, recordId);
        if (!event)
            event = Testing::itemOfRecord<UnscheduledEvent>(*database, recordId);
        EXPECT_EQ(event->measurementIds(), ids);
        EXPECT_EQ(event->widgetIds().size(), ids.size());
    }
}

TEST_F(StudyImporterTest, WithoutWidgetsTheMeasurementsAreTheSame)
{
    auto withWidgets = Testing::DesignImport::prepared();
    auto without = Testing::DesignImport::prepared();
    Status status;
    ASSERT_TRUE(import_.run(*withWidgets, true, status)) << status.getMessage();
    ASSERT_TRUE(import_.run(*without, false, status)) << status.getMessage();

    // Sequence numbers are part of the summary, so equal lists show that making widgets uses up no
    // numbers. The EDC record id stands for the measurement, since it is the same in both
    // databases.
    auto summary = [](const Database& database)
    {
        std::vector<std::string> lines;
        database.list<Measurement>().forEach(
            [&](std::shared_ptr<Measurement>& m)
            {
                lines.push_back(m->edcInformation("id", "") + " " + m->name() + " " +
                                std::to_string(m->sequence()) + " " + std::to_string(m->branch()) +
                                " " + describe(m->typeInformation()));
                return true;
            });
        return lines;
    };
    EXPECT_EQ(summary(*without), summary(*withWidgets));
    EXPECT_EQ(without->list<Widget>().size(), 0u);
    EXPECT_TRUE(without->forEachScheduledEvent([](auto& e) { return e->widgetIds().empty(); }));
    EXPECT_TRUE(without->forEachUnscheduledEvent([](auto& e) { return e->widgetIds().empty(); }));
}

TEST_F(StudyImporterTest, AStudyTheDatabaseDoesNotHoldSendsNothing)
{
    auto database = Testing::DesignImport::prepared("OTHER");
    Status status;
    EXPECT_FALSE(import_.run(*database, true, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), "unable to find study");
    EXPECT_EQ(status.getContext(), kContext + "requestStudy");
    // The study is looked up in the database before the first design request, so a name it does
    // not hold ends the import with nothing sent.
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(database->studyVersion());
    EXPECT_EQ(database->studyVersion()->name(), "v1");
}

TEST_F(StudyImporterTest, ADesignWithoutSchedulesOrEventsTakesThreeRequests)
{
    auto database = Testing::DesignImport::prepared("DEMO-2");
    Status status;
    // The last argument names the study to import and has to match the one the database was
    // prepared with.
    ASSERT_TRUE(import_.run(*database, true, status, "DEMO-2")) << status.getMessage();
    std::vector<std::string> names;
    for (const auto& request : sent())
        names.push_back(request.name);
    EXPECT_EQ(names, (std::vector<std::string>{"protocol", "study-schedule", "eventdefinition"}));
    EXPECT_TRUE(database->studyVersion()->scheduleIds().empty());
    EXPECT_TRUE(database->studyVersion()->unscheduledEventIds().empty());
}

TEST_F(StudyImporterTest, ASessionRefusalStopsTheChain)
{
    // The fault matches on name and parent, so the timepoints of sce.bp.base are still answered
    // and only those of sce.bp.w1 are refused. The id SESSION is what turns the code into -2
    // instead of -1.
    fake_->addFault(R"({"match": {"name": "scheduled-timepoint", "parent": "sce.bp.w1"},
                        "message": {"id": "SESSION", "text": "session expired"}})");
    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(import_.run(*database, true, status));
    EXPECT_TRUE(status.hasCode(-2));
    EXPECT_EQ(status.getMessage(), "scheduled-timepoint : session expired");
    EXPECT_EQ(status.getContext(), kContext + "requestScheduledTimepoints");
    const auto requests = sent();
    // Seven is the place of this request in the chain: protocol, schedules, elements of sch.bp,
    // timepoints of the first element, two measurement requests, then the refused one. Nothing may
    // follow it.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests.back().body, timepoints("sce.bp.w1").body);
}

TEST_F(StudyImporterTest, AMissingRecordSetFailsTheImport)
{
    // The reply reports SUCCESS but holds no record set at all. That has to count as a failure and
    // not as a schedule without elements, or a part of the design would be lost without notice.
    fake_->addFault(R"({"match": {"name": "schedule-element", "parent": "sch.fu"},
        "body": "<?xml version=\"1.0\" encoding=\"UTF-8\"?><xmldata status=\"SUCCESS\"></xmldata>"})");
    Testing::LogCapture log("VelmoranStudyImporter");
    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(import_.run(*database, true, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage().rfind("could not resolve", 0), 0u) << status.getMessage();
    EXPECT_TRUE(log.contains(status.getMessage()));
    EXPECT_EQ(sent().back().body, elements("sch.fu").body);
    // All of sch.bp is done by then: nine requests up to the measurements of sct.bp.w1, and the
    // elements of sch.fu as the tenth.
    EXPECT_EQ(sent().size(), 10u);
}

TEST_F(StudyImporterTest, AProtocolRecordSetWithoutRecordFailsTheImport)
{
    // Here the record set is present but has no record in it, which leads to another message than
    // a missing set.
    fake_->addFault(R"({"match": {"name": "protocol"}, "body": "<?xml version=\"1.0\"?>)"
                    R"(<xmldata status=\"SUCCESS\"><recordset name=\"Protocol\"></recordset>)"
                    R"(</xmldata>"})");
    Testing::LogCapture log("VelmoranStudyImporter");
    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(import_.run(*database, true, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), "protocol : failed to read 'Protocol'");
    EXPECT_TRUE(log.contains(status.getMessage()));
    EXPECT_EQ(sent().size(), 1u);
}

// A field of one record that does not parse fails the import at once: its request is sent
// once, the failure names the field and its text, and nothing is made twice.
struct FieldCase
{
    std::string request;
    std::string parent;
    std::string record;
    std::string field;
    // Two values lie just past the 32-bit range of minutes: 1491309 * 1440 = 2147484960 is above
    // 2147483647, and the same number of days with a minus sign is below -2147483648. One day
    // less, 2147483520, would still fit when taken alone.
    std::string value;
    // The prefix is not always the name of the request: failures in a scheduled-measurement reply
    // begin with scheduled-event. For a code list the message quotes the bad line, '2' without a
    // tab and a text, and not the whole value.
    std::string message;
    // Follows from the depth-first order, as a record is read when its turn comes. A bad sce.bp.w1
    // is met after the whole subtree of sce.bp.base, which makes 6. A bad sct.bp.base.pm is met
    // after the measurements of sct.bp.base.am, which makes 5. The measurements of evd.dizzy are
    // the last request, number 17.
    std::size_t requests;  // sent in all
};

class StudyImporterFieldTest : public StudyImporterTest,
                               public testing::WithParamInterface<FieldCase>
{
};

namespace
{
// GoogleTest wants unique names of letters, digits and underscores, so values such as '2.5' or an
// empty text cannot be used as they are.
std::string nameOf(const testing::TestParamInfo<FieldCase>& info)
{
    return Testing::caseName(info.index, {info.param.record, info.param.field, info.param.value});
}
}  // namespace

TEST_P(StudyImporterFieldTest, FailsOnceNamingTheField)
{
    const FieldCase& c = GetParam();
    // Built as an object and not as a raw string, so that tabs and line feeds in a value, as in
    // the code list case, are escaped when the JSON is written.
    Poco::JSON::Object fault;
    Poco::JSON::Object::Ptr match = new Poco::JSON::Object;
    match->set("name", c.request);
    match->set("parent", c.parent);
    Poco::JSON::Object::Ptr fields = new Poco::JSON::Object;
    fields->set(c.field, c.value);
    fault.set("match", match);
    fault.set("record", c.record);
    fault.set("fields", fields);
    std::ostringstream json;
    fault.stringify(json);
    fake_->addFault(json.str());

    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(import_.run(*database, true, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), c.message);

    // The chain up to the failing record, each request once.
    const auto requests = sent();
    ASSERT_EQ(requests.size(), c.requests);
    for (std::size_t i = 0; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].body, kDemoChain[i].body) << i;
    // The record that failed must not be left behind half filled, although the records read before
    // it stay in the database.
    EXPECT_TRUE(Testing::itemsOfRecord(*database, c.record).empty());
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> all;
    database->allItems(all);
    // A multiset keeps repeated ids, so a count above one reveals a record that was stored twice.
    // Widgets and items without a record id are left out of the count.
    std::multiset<std::string> recordIds;
    for (const auto& item : all)
    {
        const std::string id = item->edcInformation("id", "");
        if (!id.empty() && item->collection() != "widget")
            recordIds.insert(id);
    }
    for (const auto& id : recordIds)
        EXPECT_EQ(recordIds.count(id), 1u) << id;
}

// An input-format can fail in two ways. A number that is missing or too large, or a bracket left
// open, gives 'failed to parse' with the value; a text of no known form, such as 'kg' or 'A(5)',
// gives 'unknown parsing format' without it. A new case needs the request count that belongs to
// its place in the chain.
INSTANTIATE_TEST_SUITE_P(
    Fields, StudyImporterFieldTest,
    testing::Values(
        FieldCase{"schedule-element", "sch.bp", "sce.bp.w1", "occas-nr", "x",
                  "schedule-element : failed to parse 'occas-nr' :: 'x'", 6},
        FieldCase{"schedule-element", "sch.bp", "sce.bp.w1", "occas-nr", "-2",
                  "schedule-element : failed to parse 'occas-nr' :: '-2'", 6},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "occas-nr", "2.5",
                  "scheduled-timepoint : failed to parse 'occas-nr' :: '2.5'", 5},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "study-day", "-1",
                  "scheduled-timepoint : failed to parse 'study-day' :: '-1'", 5},
        // Minutes beyond 32 bits.
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "study-day", "1491309",
                  "scheduled-timepoint : failed to parse 'study-day' :: '1491309'", 5},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "clock-time", "08:30",
                  "scheduled-timepoint : failed to parse 'clock-time' :: '08:30'", 5},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "clock-time", "",
                  "scheduled-timepoint : failed to parse 'clock-time' :: ''", 5},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "protocol-time", "2d",
                  "scheduled-timepoint : failed to parse 'protocol-time' :: '2d'", 5},
        FieldCase{"scheduled-timepoint", "sce.bp.base", "sct.bp.base.pm", "protocol-time",
                  "-1491309d 0h 0m",
                  "scheduled-timepoint : failed to parse 'protocol-time' :: '-1491309d 0h 0m'", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.dia.1", "refuse-below", "",
                  "scheduled-event : failed to parse 'refuse-below' :: ''", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.dia.1", "refuse-above", "high",
                  "scheduled-event : failed to parse 'refuse-above' :: 'high'", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.meds", "codelist-values",
                  "1\tNone\n2\n", "scheduled-event : failed to parse 'codelist-values' :: '2'", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.weight", "input-format", "",
                  "scheduled-event : failed to parse 'input-format' :: ''", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.weight", "input-format",
                  "99999999999",
                  "scheduled-event : failed to parse 'input-format' :: '99999999999'", 5},
        FieldCase{"scheduled-measurement", "sct.bp.base.am", "scm.weight", "input-format", "kg",
                  "scheduled-event : unknown parsing format 'input-format'", 5},
        FieldCase{"event-measurement", "evd.dizzy", "evm.what", "input-format", "X(",
                  "event-measurement : failed to parse 'input-format' :: 'X('", 17},
        FieldCase{"event-measurement", "evd.dizzy", "evm.what", "input-format", "A(5)",
                  "event-measurement : unknown parsing format 'input-format'", 17}),
    nameOf);
