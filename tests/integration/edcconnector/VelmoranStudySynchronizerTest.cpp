/*
 * Checks how staff changes to a stored study survive when a changed Velmoran design is brought in.
 * A typical test imports the design as "v1", edits that stored database the way staff would, edits
 * the design in the fake, and then imports "v2" without widgets and synchronizes the stored work
 * into it. The stored import has to come before the design edits, or both versions would start
 * from the same design. Results are read from the fresh database and from the audit lines of its
 * version, whose exact text and order are asserted. The last fixture runs the same import and
 * synchronization through the connector's operations, where status contexts and the registration
 * of the version with its study matter too.
 */
#include <Poco/DateTime.h>
#include <Poco/DateTimeParser.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/RegularExpression.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "edcconnector/VelmoranStudySynchronizer.h"
#include "tests/integration/edcconnector/StudyDesign.h"

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::ScheduleElement;
using DataModel::Cfg::UnscheduledEvent;
using DataModel::Cfg::Widget;
using EdcConnector::Status;
using Testing::describe;
using Testing::itemOfRecord;

namespace
{

// The synchronizer is run as this user, while entries made beforehand in the stored version belong
// to "bob". Because lines() checks this name on each listed entry, an old entry that slipped into
// the new version's list would fail the test.
const std::string kUser = "alice";

// Holds one fake for the whole suite, while gtest builds a new fixture object for each test. The
// import_ member binds to *fake_ during construction, which works because SetUpTestSuite runs
// before the first fixture is built. A derived fixture that overrides SetUp has to call this one,
// or design edits and faults from an earlier test would remain in the fake.
class StudySynchronizerTest : public testing::Test
{
protected:
    static void SetUpTestSuite() { fake_ = std::make_unique<Testing::VelmoranFake>(); }
    static void TearDownTestSuite() { fake_.reset(); }
    void SetUp() override { fake_->reset(); }

    // With widgets set to true the import also creates default widgets, which gives tests a stored
    // study to edit; with false the database has measurements but no widgets, as the synchronizer
    // expects of its fresh side. EXPECT is used because gtest's ASSERT macros need a void
    // function, so after a failed import the database is still returned and the test goes on.
    std::unique_ptr<Database> import(bool widgets, const std::string& version)
    {
        auto database = Testing::DesignImport::prepared();
        Status status;
        EXPECT_TRUE(import_.run(*database, widgets, status, "DEMO-1", version))
            << status.getMessage();
        return database;
    }

    // Imports the changed design and synchronizes stored into it.
    std::unique_ptr<Database> synchronize(Database& stored, bool succeeds = true)
    {
        // The design is read from the fake at this moment, so edits made before the call are seen
        // and later ones are not. No widgets are imported: those found afterwards were put there
        // by the synchronizer.
        fresh_ = import(false, "v2");
        EdcConnector::VelmoranStudySynchronizer synchronizer;
        // The expected outcome is a parameter so that failure tests can share this helper. The
        // status is kept in a member because they inspect its code and message after the call.
        EXPECT_EQ(synchronizer.synchronize(kUser, stored, *fresh_, status_), succeeds)
            << status_.getMessage();
        // The move hands ownership to the caller and leaves the member null. A caller that ignores
        // the result destroys the fresh database at once, so only status_ can be examined then.
        return std::move(fresh_);
    }

    // The audit lines of the version, each checked to be named after the user.
    static std::vector<std::string> lines(const Database& database)
    {
        // The result keeps the order of the version's id list, so tests can compare whole lists
        // and pick a line by its index. Entries that exist in the database without being listed by
        // the version do not show up here.
        std::vector<std::string> result;
        for (const auto& id : database.studyVersion()->auditEntryIds())
        {
            auto entry = database.findAuditEntryById(id);
            EXPECT_EQ(entry->name(), kUser);
            result.push_back(entry->description());
        }
        return result;
    }

    static std::shared_ptr<AuditEntry> line(const Database& database, const std::string& text)
    {
        // Returns the first entry with exactly this text, so of two equal lines the later one
        // cannot be reached. Callers dereference the result directly, which works because they
        // pass a text just taken from lines() of the same database.
        for (const auto& id : database.studyVersion()->auditEntryIds())
        {
            auto entry = database.findAuditEntryById(id);
            if (entry->description() == text)
                return entry;
        }
        return nullptr;
    }

    static std::shared_ptr<Widget> widgetOf(const Database& database, const std::string& recordId)
    {
        // The measurement must exist, since its id is used without a null check. A measurement can
        // be in a single widget and a composite one at once, so this lookup suits tests in which
        // one widget holds it.
        auto measurement = itemOfRecord<Measurement>(database, recordId);
        return database.findWidgetIf([&](const Widget& widget)
                                     { return widget.hasMeasurement(measurement->id()); });
    }

    // Every widget of the database is shown by an event of its version.
    static void expectNoOrphanWidget(const Database& database)
    {
        database.forEachWidget(
            [&](std::shared_ptr<Widget>& widget)
            {
                const std::string id = widget->id();
                // Generic so that the same test of widgetIds() serves scheduled and unscheduled
                // events, which are different types.
                auto shows = [&](const auto& event)
                {
                    const auto& ids = event.widgetIds();
                    return std::find(ids.begin(), ids.end(), id) != ids.end();
                };
                // Unscheduled events are searched only if no scheduled event lists the widget; one
                // match in either kind is enough.
                const bool listed =
                    database.findScheduledEventIf(shows) || database.findUnscheduledEventIf(shows);
                EXPECT_TRUE(listed) << widget->name();
                // Being listed is not sufficient: a widget that still carried the stored version's
                // id would belong to a version that this database does not hold.
                EXPECT_EQ(widget->versionId(), database.studyVersion()->id()) << widget->name();
                return true;
            });
    }

    static std::unique_ptr<Testing::VelmoranFake> fake_;
    Testing::DesignImport import_{*fake_};
    std::unique_ptr<Database> fresh_;
    Status status_;
};

std::unique_ptr<Testing::VelmoranFake> StudySynchronizerTest::fake_;

}  // namespace

// Covers names, event settings, conditions, widgets, version data and old audit entries in one
// run, mixing staff edits with design edits so that each can win or lose against the other.
TEST_F(StudySynchronizerTest, StaffWorkFollowsTheChangedDesign)
{
    auto stored = import(true, "v1");
    auto element = [&](const std::string& id)
    { return itemOfRecord<ScheduleElement>(*stored, id); };
    // Three names cover the merge cases. "sce.bp.base" is renamed by staff alone and stays
    // "Baseline visit", "sce.bp.w1" is renamed by the design alone and becomes "Week one", and
    // "sce.fu.m3" is renamed by both, where the staff's "Third month" wins over "Month three".
    element("sce.bp.base")->setName("Baseline visit");
    element("sce.fu.m3")->setName("Third month");
    auto morning = itemOfRecord<ScheduledEvent>(*stored, "sct.bp.base.am");
    morning->setEnabled(true);
    auto notification = std::make_shared<DataModel::Notification>();
    notification->setPush(true);
    notification->setMessage("Time");
    notification->setOffset(-30);
    morning->setNotification(notification);
    morning->setWindow(std::make_shared<DataModel::Window>(-60, 120));
    // Conditions refer to a measurement by its database id, and the fresh import gives the same
    // record a different id. The old id is kept here to prove later that it was translated in the
    // copy and left alone in the original.
    const std::string storedWeight = itemOfRecord<Measurement>(*stored, "scm.weight")->id();
    auto condition = std::make_shared<DataModel::Condition>();
    Poco::MongoDB::Document document;
    document.add("measurement", storedWeight).add("op", std::string(">")).add("value", 100);
    condition->fromMongoDB(document);
    itemOfRecord<ScheduledEvent>(*stored, "sct.bp.base.pm")->setCondition(condition);
    auto weightWidget = widgetOf(*stored, "scm.weight");
    weightWidget->setName("Weight (kg)");
    // Narrower than the design's maximum of 300, so the merge has a staff limit to keep.
    weightWidget->typeInformation(0)->set("maximum", 250.0);
    auto storedVersion = stored->studyVersion();
    storedVersion->setStudyCenterName("Center A");
    storedVersion->setStudyCenterPhone("+41 31 000 00 00");
    storedVersion->setDescription("Imported before");
    // Audit entries: only the one about an item that survives is carried over.
    storedVersion->addLinkedAuditEntry("bob", "renamed the baseline", element("sce.bp.base"));
    // These three are the entries that must not be carried: one is linked to nothing, one to a
    // widget, and one to an event that the design edit below removes. The widget entry is dropped
    // although a widget for the same measurement exists afterwards.
    storedVersion->addNamedAuditEntry("bob", "looked at it");
    storedVersion->addLinkedAuditEntry("bob", "renamed the widget", weightWidget);
    storedVersion->addLinkedAuditEntry("bob", "edited dizziness",
                                       itemOfRecord<UnscheduledEvent>(*stored, "evd.dizzy"));

    // Each object is one edit: new field values for a record, a record added below a parent, or a
    // removal. The added event brings its own measurement, which checks that a widget is also made
    // for a measurement below a new event.
    fake_->editDesigns(R"json([
        {"record": "sce.bp.w1", "fields": {"timtab-name": "Week one"}},
        {"record": "sce.fu.m3", "fields": {"timtab-name": "Month three"}},
        {"parent": "sct.bp.base.am", "set": "scheduled-measurement", "add": {"id": "scm.salt",
         "fields": {"codelist-values": "", "confirm-above": "?", "confirm-below": "?",
                    "data-type": "yes-no", "descrp": "Salty food today?", "input-format": "",
                    "name": "SALT", "refuse-above": "?", "refuse-below": "?", "unit": ""}}},
        {"remove": "scm.cuff"},
        {"remove": "evd.dizzy"},
        {"parent": "DEMO-1", "set": "EventDefinition", "add": {"id": "evd.palpitations",
         "fields": {"activ-name": "PALPITATIONS", "descrp": "Report palpitations"},
         "EventMeasurement": [{"id": "evm.rate", "fields": {"codelist-values": "",
            "confirm-above": "?", "confirm-below": "?", "data-type": "integer",
            "descrp": "Heart rate", "input-format": "999", "name": "RATE",
            "refuse-above": "?", "refuse-below": "?", "unit": "bpm"}}]}}
    ])json");
    auto fresh = synchronize(*stored);

    // A CHG line gives the stored version's design value, the new design value and the value that
    // was kept. For "sce.fu.m3" these are 'Month 3', 'Month three' and 'Third month'. A staff
    // change is reported even if the design did not move, hence 'WEIGHT' to 'WEIGHT' with 'Weight
    // (kg)'.
    EXPECT_EQ(
        lines(*fresh),
        (std::vector<std::string>{
            "CHG: Velmoran 'field_name' was changed from 'Baseline' to 'Baseline', tavo "
            "'field_name' was set to 'Baseline visit'",
            "CHG: Velmoran 'field_name' was changed from 'Week 1' to 'Week one', tavo 'field_name' "
            "was set to 'Week one'",
            "CHG: Velmoran 'field_name' was changed from 'Month 3' to 'Month three', tavo "
            "'field_name' was set to 'Third month'",
            "ADD: [SALT] Velmoran 'scheduled-measurement | scm.salt' new, tavo widget created "
            "'SALT'",
            "CHG: Velmoran 'name' was changed from 'WEIGHT' to 'WEIGHT', tavo 'name' was set to "
            "'Weight (kg)'",
            "CHG: Velmoran 'maximum' was changed from '300.000000' to '300.000000', tavo 'maximum' "
            "was set to '250.000000'",
            "DEL: [CUFF-PHOTO] tavo widget removed.",
            "ADD: [PALPITATIONS] Velmoran 'EventDefinition | evd.palpitations' new, tavo added "
            "'PALPITATIONS'",
            "DEL: [DIZZINESS] Velmoran 'EventDefinition | evd.dizzy' removed."}));

    // Lines name the fresh items they are about.
    auto version = fresh->studyVersion();
    // The indexes follow the expected list above, so inserting a line there shifts them. The
    // widget removal at 6 links to the version, as its measurement is gone, and the event removal
    // at 8 has an empty link.
    EXPECT_EQ(line(*fresh, lines(*fresh)[0])->linkId(),
              itemOfRecord<ScheduleElement>(*fresh, "sce.bp.base")->id());
    EXPECT_EQ(line(*fresh, lines(*fresh)[3])->linkId(),
              itemOfRecord<Measurement>(*fresh, "scm.salt")->id());
    EXPECT_EQ(line(*fresh, lines(*fresh)[4])->linkId(), widgetOf(*fresh, "scm.weight")->id());
    EXPECT_EQ(line(*fresh, lines(*fresh)[6])->linkId(), version->id());
    EXPECT_EQ(line(*fresh, lines(*fresh)[8])->linkId(), "");

    EXPECT_EQ(itemOfRecord<ScheduleElement>(*fresh, "sce.bp.base")->name(), "Baseline visit");
    EXPECT_EQ(itemOfRecord<ScheduleElement>(*fresh, "sce.bp.w1")->name(), "Week one");
    EXPECT_EQ(itemOfRecord<ScheduleElement>(*fresh, "sce.fu.m3")->name(), "Third month");
    auto freshMorning = itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.base.am");
    EXPECT_TRUE(freshMorning->isEnabled());
    ASSERT_TRUE(freshMorning->hasNotification());
    // Compares pointers: the fresh event needs a notification object of its own, because sharing
    // one would let a later edit in either database change the other.
    EXPECT_NE(freshMorning->notification(), notification);
    EXPECT_TRUE(freshMorning->notification()->push());
    EXPECT_EQ(freshMorning->notification()->message(), "Time");
    EXPECT_EQ(freshMorning->notification()->offset(), -30);
    EXPECT_EQ(freshMorning->window()->start(), -60);
    EXPECT_EQ(freshMorning->window()->end(), 120);
    // Staff never touched this event, so it shows that settings go to the matching record and do
    // not spread to its neighbours.
    EXPECT_FALSE(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.w1")->isEnabled());
    EXPECT_FALSE(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.w1")->hasNotification());

    // The condition is a copy naming the fresh measurement; the stored one is untouched.
    auto freshCondition = itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.base.pm")->condition();
    ASSERT_TRUE(freshCondition);
    const std::string freshWeight = itemOfRecord<Measurement>(*fresh, "scm.weight")->id();
    EXPECT_EQ(freshCondition->object()->getValue<std::string>("measurement"), freshWeight);
    EXPECT_EQ(condition->object()->getValue<std::string>("measurement"), storedWeight);

    auto freshWeightWidget = widgetOf(*fresh, "scm.weight");
    EXPECT_EQ(freshWeightWidget->name(), "Weight (kg)");
    EXPECT_EQ(freshWeightWidget->widgetType().code(), 0x20001);
    // Only the maximum comes from staff. The default stays at 150, the middle of the design's 0 to
    // 300, and is not moved to 125, the middle of the narrowed range, because 150 still lies
    // within it.
    EXPECT_EQ(describe(freshWeightWidget->typeInformation(0)),
              "default=150;maximum=250;minimum=0;step=0.1;unit=kg");
    EXPECT_EQ(freshWeightWidget->sequence(),
              itemOfRecord<Measurement>(*fresh, "scm.weight")->sequence());
    EXPECT_EQ(widgetOf(*fresh, "scm.salt")->widgetType().code(), 0x40001);
    // Five widgets come from the stored event and one is added for SALT. The test that removes
    // "scm.smoker" starts from the same five and ends with four.
    EXPECT_EQ(freshMorning->widgetIds().size(), 6u);
    EXPECT_TRUE(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.w1.prep")->widgetIds().empty());
    EXPECT_EQ(widgetOf(*fresh, "evm.rate")->widgetType().code(), 0x20001);
    expectNoOrphanWidget(*fresh);

    // The name and state belong to the newly imported version, whereas the description and study
    // center data are taken over from the stored one.
    EXPECT_EQ(version->name(), "v2");
    EXPECT_EQ(version->state(), "Draft");
    EXPECT_EQ(version->description(), "Imported before");
    EXPECT_EQ(version->studyCenterName(), "Center A");
    EXPECT_EQ(version->studyCenterPhone(), "+41 31 000 00 00");

    // The carried entry: registered, not listed, linked and owned anew.
    std::vector<std::shared_ptr<AuditEntry>> carried;
    // Carried entries are missing from the version's id list, so they can be found only by walking
    // the whole database and leaving out the listed ones.
    fresh->forEachAuditEntry(
        [&](std::shared_ptr<AuditEntry>& entry)
        {
            const auto& listed = version->auditEntryIds();
            if (std::find(listed.begin(), listed.end(), entry->id()) == listed.end())
                carried.push_back(entry);
            return true;
        });
    // Has to stop the test on a mismatch, since the checks below index the first element.
    ASSERT_EQ(carried.size(), 1u);
    EXPECT_EQ(carried[0]->description(), "renamed the baseline");
    EXPECT_EQ(carried[0]->name(), "bob");
    EXPECT_EQ(carried[0]->linkId(), itemOfRecord<ScheduleElement>(*fresh, "sce.bp.base")->id());
    EXPECT_EQ(carried[0]->versionId(), version->id());
}

// Each edit hits a measurement in a different way: another data type, a shorter text, a changed
// code list, or a range that no longer fits the staff's limit. Three of the widgets also hold
// staff values, so the outcome depends on both sides.
TEST_F(StudySynchronizerTest, ChangedMeasurementsChangeTheirWidgets)
{
    auto stored = import(true, "v1");
    // The staff limit of 60 fits the old design limit of 80 but exceeds the new one of 40. The
    // smaller value wins, so 40 is kept and reported.
    widgetOf(*stored, "scm.note")->typeInformation(0)->set("max-length", 60);
    // Key 1 stays in the new code list and therefore keeps the staff's text. Key 4 is added from
    // the design and key 3 is dropped.
    widgetOf(*stored, "scm.meds")->typeInformation(0)->set("1", std::string("No tablets"));
    // Together with the new upper limit of 70 this gives 80 to 70, an empty range. The merge then
    // discards the staff minimum and uses the design's 60 to 70; the default moves from 155 to 65
    // because 155 is outside it.
    widgetOf(*stored, "scm.sys.3")->typeInformation(0)->set("minimum", 80.0);
    fake_->editDesigns(R"json([
        {"record": "scm.visit", "fields": {"data-type": "date-time"}},
        {"record": "scm.pulse", "fields": {"data-type": "text", "input-format": "X(10)"}},
        {"record": "scm.note", "fields": {"input-format": "X(40)"}},
        {"record": "scm.meds", "fields": {"codelist-values": "1\tNone\n2\tOne\n4\tFour or more\n"}},
        {"record": "scm.sys.3", "fields": {"refuse-above": "70"}}
    ])json");
    auto fresh = synchronize(*stored);

    // The order is that in which the synchronizer reaches the widgets, not the order of the edits
    // above: "scm.visit" is edited first but reported after the code list.
    EXPECT_EQ(
        lines(*fresh),
        (std::vector<std::string>{
            "CHG: Velmoran 'key/val' was changed from 'None' to 'None', tavo 'key/val' was set to "
            "'No tablets'",
            "ADD: [MEDICATION] Velmoran 'key/val' added [4 : Four or more]",
            "DEL: [MEDICATION] Velmoran 'key/val' removed [3 : Two or more]",
            "WRN: [VISIT-DATE] synchonization of widget type 'DIAL_DATE' failed, event [0] "
            "incompatible 'DATE_TIME' vs 'DATE'",
            "CHG: Velmoran 'max-length' was changed from '80' to '40', tavo 'max-length' was set "
            "to '40'",
            "WRN: [SYSTOLIC] merged range 80.000000 .. 70.000000 is empty, Velmoran range kept",
            "CHG: Velmoran 'default' was changed from '155.000000' to '65.000000', tavo 'default' "
            "was set to '65.000000'",
            "WRN: [PULSE] synchronization of type 'KEYPAD_NUMBER' to type 'TEXT' is not "
            "supported, tavo widget created 'PULSE'"}));

    EXPECT_EQ(describe(widgetOf(*fresh, "scm.meds")->typeInformation(0)),
              "1=No tablets;2=One;4=Four or more");
    // A changed data type gets a default widget, its warning names the measurement.
    auto visit = itemOfRecord<Measurement>(*fresh, "scm.visit");
    EXPECT_EQ(widgetOf(*fresh, "scm.visit")->widgetType().code(), 0x10003);
    EXPECT_EQ(line(*fresh, lines(*fresh)[3])->linkId(), visit->id());
    EXPECT_EQ(describe(widgetOf(*fresh, "scm.note")->typeInformation(0)), "max-length=40");
    EXPECT_EQ(describe(widgetOf(*fresh, "scm.sys.3")->typeInformation(0)),
              "default=65;maximum=70;minimum=60;step=1;unit=mmHg");
    // A numeric widget cannot be turned into a text widget, so the old one is replaced by a
    // default widget for the new type. Its length of 10 comes from the input format "X(10)".
    EXPECT_EQ(widgetOf(*fresh, "scm.pulse")->widgetType().code(), 0x80002);
    EXPECT_EQ(describe(widgetOf(*fresh, "scm.pulse")->typeInformation(0)),
              "max-length=10;single-line=true");
    // Replacing an incompatible widget must not leave the old one in the list beside its
    // successor, which would raise this count.
    EXPECT_EQ(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.w1")->widgetIds().size(), 4u);
    expectNoOrphanWidget(*fresh);
}

// A composite widget beside the single widgets of its measurements: every one is carried,
// whatever their order.
class CompositeWidgetTest : public StudySynchronizerTest,
                            public testing::WithParamInterface<unsigned>
{
};

// The parameter is the composite's position among three widgets. Both measurements are in two
// widgets each, so a search that stops at the first widget of a measurement would lose or repeat
// one, depending on that position.
TEST_P(CompositeWidgetTest, EveryStoredWidgetIsRebuiltOnce)
{
    // Imported without widgets so that the event shows just the three added below.
    auto stored = import(false, "v1");
    auto event = itemOfRecord<ScheduledEvent>(*stored, "sct.bp.base.am");
    auto systolic = itemOfRecord<Measurement>(*stored, "scm.sys.1");
    auto diastolic = itemOfRecord<Measurement>(*stored, "scm.dia.1");
    std::vector<std::shared_ptr<Widget>> widgets{Widget::createForMeasurement(systolic),
                                                 Widget::createForMeasurement(diastolic)};
    auto composite = Widget::create(stored.get());
    composite->setName("Blood pressure");
    composite->setWidgetType(DataModel::WidgetType(DataModel::WidgetType::CALCULATE_BMI));
    // The type information is copied so that the widget and the measurement do not share one
    // object.
    composite->addMeasurementAt(0, systolic,
                                std::make_shared<DataModel::KeyVal>(*systolic->typeInformation()));
    composite->addMeasurementAt(1, diastolic,
                                std::make_shared<DataModel::KeyVal>(*diastolic->typeInformation()));
    // Position 0 puts the composite first, 1 between the two single widgets and 2 at the end,
    // where begin() + 2 equals end() and is still a valid place to insert.
    widgets.insert(widgets.begin() + GetParam(), composite);
    for (const auto& widget : widgets)
        event->addWidget(widget);

    auto fresh = synchronize(*stored);
    auto freshEvent = itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.base.am");
    const std::string freshSystolic = itemOfRecord<Measurement>(*fresh, "scm.sys.1")->id();
    const std::string freshDiastolic = itemOfRecord<Measurement>(*fresh, "scm.dia.1")->id();
    std::vector<std::string> shown;
    for (const auto& id : freshEvent->widgetIds())
    {
        auto widget = fresh->findWidgetById(id);
        std::string text = widget->name() + ":";
        // Ids are turned into short words so that a mismatch can be read in the test output. A "?"
        // marks an id of neither fresh measurement, such as a stored id that was not translated.
        for (const auto& measurementId : widget->measurementIds())
            text += measurementId == freshSystolic    ? " sys"
                    : measurementId == freshDiastolic ? " dia"
                                                      : " ?";
        shown.push_back(text);
    }
    std::vector<std::string> expected{"SYSTOLIC: sys", "DIASTOLIC: dia"};
    expected.insert(expected.begin() + GetParam(), "Blood pressure: sys dia");
    EXPECT_EQ(shown, expected);
    // Calling rfind with position 0 tests for a prefix. NFO lines are allowed because the other
    // measurements have no stored widget; a CHG, ADD, DEL or WRN line would mean that an unchanged
    // widget was treated as changed.
    for (const auto& text : lines(*fresh))
        EXPECT_EQ(text.rfind("NFO: ", 0), 0u) << text;
    // Counts the whole database, so it also fails if default widgets were made for measurements
    // that had none in the stored study.
    EXPECT_EQ(fresh->list<Widget>().size(), 3u);
    expectNoOrphanWidget(*fresh);
}

// The generator yields names such as CompositeAt0. Test names have to be unique within the
// instantiation and consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Orders, CompositeWidgetTest, testing::Values(0u, 1u, 2u),
                         [](const testing::TestParamInfo<unsigned>& position)
                         { return "CompositeAt" + std::to_string(position.param); });

// Stored in the reverse of the event's order, the composite still takes the order number of
// the measurement that comes last in the event.
TEST_F(StudySynchronizerTest, ACompositeWidgetTakesTheOrderNumberOfTheEventsLastMeasurement)
{
    auto stored = import(false, "v1");
    auto systolic = itemOfRecord<Measurement>(*stored, "scm.sys.1");
    auto diastolic = itemOfRecord<Measurement>(*stored, "scm.dia.1");
    auto composite = Widget::create(stored.get());
    composite->setWidgetType(DataModel::WidgetType(DataModel::WidgetType::CALCULATE_BMI));
    // Diastolic goes first here although systolic comes first in the event. Taking the order
    // number of the widget's own last measurement would give systolic's, which the final check
    // tells apart.
    composite->addMeasurementAt(0, diastolic,
                                std::make_shared<DataModel::KeyVal>(*diastolic->typeInformation()));
    composite->addMeasurementAt(1, systolic,
                                std::make_shared<DataModel::KeyVal>(*systolic->typeInformation()));
    itemOfRecord<ScheduledEvent>(*stored, "sct.bp.base.am")->addWidget(composite);

    auto fresh = synchronize(*stored);
    auto freshSystolic = itemOfRecord<Measurement>(*fresh, "scm.sys.1");
    auto freshDiastolic = itemOfRecord<Measurement>(*fresh, "scm.dia.1");
    // Guards the premise: if the two numbers were equal or reversed, the last check could pass for
    // the wrong reason.
    ASSERT_LT(freshSystolic->sequence(), freshDiastolic->sequence());
    auto widget = widgetOf(*fresh, "scm.sys.1");
    // The order of measurements inside the widget is kept as stored; only the widget's order
    // number follows the event.
    EXPECT_EQ(widget->measurementIds(),
              (std::vector<std::string>{freshDiastolic->id(), freshSystolic->id()}));
    EXPECT_EQ(widget->sequence(), freshDiastolic->sequence());
}

TEST_F(StudySynchronizerTest, AStoredWidgetOfARemovedMeasurementIsReported)
{
    auto stored = import(true, "v1");
    fake_->editDesigns(R"json([{"remove": "scm.smoker"}])json");
    auto fresh = synchronize(*stored);
    // One removed measurement gives a single line, about its widget; no second line is expected
    // for the measurement itself.
    EXPECT_EQ(lines(*fresh), std::vector<std::string>{"DEL: [SMOKER] tavo widget removed."});
    EXPECT_EQ(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.base.am")->widgetIds().size(), 4u);
}

TEST_F(StudySynchronizerTest, ACounterpartIsTheFirstStoredItemOfItsRecord)
{
    auto stored = import(true, "v1");
    // Twins of a stored event and measurement, later in their lists, with the same records: the
    // first of each is the counterpart, and no twin is reported as removed.
    auto morning = itemOfRecord<ScheduledEvent>(*stored, "sct.bp.base.am");
    // Makes the choice visible: the rename produces a CHG line that ends in 'First morning',
    // whereas picking the twin would end it in 'Second morning'.
    morning->setName("First morning");
    auto eventTwin = ScheduledEvent::create(stored.get());
    morning->copyTo(*eventTwin);
    eventTwin->id();
    eventTwin->setName("Second morning");
    auto measurementTwin = Measurement::create(stored.get());
    itemOfRecord<Measurement>(*stored, "scm.weight")->copyTo(*measurementTwin);
    measurementTwin->id();  // shown by no widget: as the counterpart it would give an NFO line

    auto fresh = synchronize(*stored);
    EXPECT_EQ(lines(*fresh),
              std::vector<std::string>{"CHG: Velmoran 'field_name' was changed from 'BASELINE' to "
                                       "'BASELINE', tavo 'field_name' was set to 'First morning'"});
    EXPECT_EQ(itemOfRecord<ScheduledEvent>(*fresh, "sct.bp.base.am")->name(), "First morning");
}

TEST_F(StudySynchronizerTest, AStaffNumberThatDoesNotParseFailsNamingWidgetAndKey)
{
    const double infinity = std::numeric_limits<double>::infinity();
    // Each pair holds a stored value and the text the message must show for it. Infinities,
    // not-a-number and a boolean are rejected like unreadable text, although they are or could be
    // converted to a double.
    const std::pair<Poco::Dynamic::Var, std::string> values[] = {
        {std::string(), ""},
        {std::string("many"), "many"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {infinity, "inf"},
        {-infinity, "-inf"},
        {true, "true"},
    };
    for (const auto& [value, text] : values)
    {
        SCOPED_TRACE(text);
        // Each pass needs a stored database of its own, so that no value from the previous pass
        // remains in the widget.
        auto stored = import(true, "v1");
        widgetOf(*stored, "scm.weight")->typeInformation(0)->set("step", value);
        synchronize(*stored, false);
        EXPECT_TRUE(status_.hasCode(-1));
        EXPECT_EQ(status_.getMessage(),
                  "synchronization failed: widget 'WEIGHT' holds no number "
                  "for 'step': '" +
                      text + "'");
    }
}

TEST_F(StudySynchronizerTest, AStaffNumberMergesAlikeWhateverTypeHoldsIt)
{
    // The same number in several types and spellings. In "2,50" the comma is dropped as a
    // thousands separator, which gives 250 and not 2.5, and the blanks around " 250 " are ignored.
    // The audit line is identical for each, as numbers are written with six decimals.
    const Poco::Dynamic::Var values[] = {
        250.0,
        250,
        static_cast<Poco::Int64>(250),
        std::string("250"),
        std::string("2,50"),
        std::string(" 250 "),
    };
    for (const Poco::Dynamic::Var& value : values)
    {
        SCOPED_TRACE(value.toString());
        auto stored = import(true, "v1");
        widgetOf(*stored, "scm.weight")->typeInformation(0)->set("maximum", value);
        auto fresh = synchronize(*stored);
        EXPECT_EQ(lines(*fresh),
                  std::vector<std::string>{
                      "CHG: Velmoran 'maximum' was changed from '300.000000' to '300.000000', "
                      "tavo 'maximum' was set to '250.000000'"});
        EXPECT_EQ(describe(widgetOf(*fresh, "scm.weight")->typeInformation(0)),
                  "default=150;maximum=250;minimum=0;step=0.1;unit=kg");
    }
}

TEST_F(StudySynchronizerTest, BothDatabasesNeedExactlyOneVersion)
{
    auto stored = import(true, "v1");
    auto fresh = import(false, "v2");
    // Gives the fresh database a second version, while the stored one keeps exactly one, so the
    // failure must come from the fresh side. Its message lacks the word "stored", which is how the
    // two cases are told apart.
    DataModel::Cfg::StudyVersion::createNamed(fresh.get(), "v3", "");
    EdcConnector::VelmoranStudySynchronizer synchronizer;
    // Has to exist before the call, as it collects the log texts written while it is alive.
    Testing::LogCapture log("VelmoranStudySynchronizer");
    Status status;
    EXPECT_FALSE(synchronizer.synchronize(kUser, *stored, *fresh, status));
    EXPECT_EQ(status.getMessage(), "Failed to locate 'version' in the database.");
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to locate 'version' in the database."});
    std::size_t entries = 0;
    // Nothing may be written before the versions have been checked, so the count over the whole
    // database has to stay at zero. The returned count is at least 1 and so counts as true, like
    // the other visitors' results.
    fresh->forEachAuditEntry([&](auto&) { return ++entries; });
    EXPECT_EQ(entries, 0u);

    // Now the stored side has no version and the fresh one has exactly one. The status object is
    // reused, so the new message must replace the earlier one.
    Database empty("empty");
    auto single = import(false, "v2");
    EXPECT_FALSE(synchronizer.synchronize(kUser, empty, *single, status));
    EXPECT_EQ(status.getMessage(), "Failed to locate 'version' in the stored database.");
}

// The configuration connector's import and synchronization operations.
class StudyOperationsTest : public StudySynchronizerTest
{
protected:
    void SetUp() override
    {
        // The override hides the base version, so without this call the fake would not be reset
        // between these tests.
        StudySynchronizerTest::SetUp();
        // Descriptions are in UTC whatever the local zone.
        const char* zone = std::getenv("TZ");
        // Copied into a string because setenv may invalidate the pointer that getenv returned. The
        // flag is kept separately so that TearDown can tell an unset variable from an empty one.
        savedZone_ = zone ? zone : "";
        hadZone_ = zone != nullptr;
        // This zone is 5 hours 30 minutes ahead of UTC. A description written in local time would
        // be 19800 seconds off and far outside the 60 seconds that expectDescribedNow allows.
        // tzset makes the C library read the new value.
        setenv("TZ", "Asia/Kolkata", 1);
        tzset();
    }
    void TearDown() override
    {
        // The variable belongs to the whole process, so leaving it changed would affect tests that
        // run later.
        if (hadZone_)
            setenv("TZ", savedZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    // The description's note and its time's distance from now, in seconds.
    static void expectDescribedNow(const DataModel::Cfg::StudyVersion& version,
                                   const std::string& note)
    {
        const std::string description = version.description();
        // Stops this helper before the note is cut off, since substr throws if the description is
        // shorter than the note. An ASSERT here leaves the helper only, and the calling test
        // continues.
        ASSERT_EQ(description.rfind(note, 0), 0u) << description;
        const std::string time = description.substr(note.size());
        EXPECT_TRUE(
            Poco::RegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$").match(time))
            << time;
        int zone = 0;
        const Poco::DateTime written = Poco::DateTimeParser::parse("%Y-%m-%dT%H:%M:%S", time, zone);
        // The text has no zone part, so its digits are compared as they stand with
        // Poco::DateTime(), which is the current time in UTC. The margin leaves room for a slow
        // run.
        EXPECT_LT(std::abs((Poco::DateTime() - written).totalSeconds()), 60) << time;
    }

    std::string session() { return import_.login(); }

    std::string savedZone_;
    bool hadZone_ = false;
};

// Calls the connector's operation directly in place of the import helper, to check what it adds: a
// timed message, its own context, the dated description and the version's entry in the study.
TEST_F(StudyOperationsTest, GetStudyAddsAVersionWithWidgets)
{
    auto database = Testing::DesignImport::prepared();
    Status status;
    ASSERT_TRUE(import_.connector().getStudy(session(), "DEMO-1", kUser, "v1", *database, status))
        << status.getMessage();
    EXPECT_TRUE(status.isSuccess());
    EXPECT_TRUE(Poco::RegularExpression("^Velmoran import: \\d+ms$").match(status.getMessage()))
        << status.getMessage();
    EXPECT_EQ(status.getContext(),
              "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::getStudy");
    auto version = database->studyVersion();
    expectDescribedNow(*version, "Imported from Velmoran on: ");
    EXPECT_EQ(database->findStudyInfoByName("DEMO-1")->versionIds(),
              std::vector<std::string>{version->id()});
    // Equal counts show that the operation imports with widgets, one for each measurement.
    EXPECT_EQ(database->list<Widget>().size(), database->list<Measurement>().size());
}

// Import and synchronization happen in a single call here, so the target database starts without a
// version and ends up with the synchronized one registered in its study.
TEST_F(StudyOperationsTest, SyncStudyAddsTheSynchronizedVersion)
{
    auto stored = import(true, "v1");
    widgetOf(*stored, "scm.weight")->setName("Weight (kg)");
    auto database = Testing::DesignImport::prepared();
    Status status;
    ASSERT_TRUE(
        import_.connector().syncStudy(session(), "DEMO-1", kUser, "v2", *stored, *database, status))
        << status.getMessage();
    // The pattern has a blank before "ms", unlike the import message, so the two texts cannot
    // share one expression.
    EXPECT_TRUE(
        Poco::RegularExpression("^Velmoran synchronization: \\d+ms$").match(status.getMessage()))
        << status.getMessage();
    EXPECT_EQ(status.getContext(),
              "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::syncStudy");
    auto version = database->studyVersion();
    expectDescribedNow(*version, "Synchronized with Velmoran on: ");
    EXPECT_EQ(database->findStudyInfoByName("DEMO-1")->versionIds(),
              std::vector<std::string>{version->id()});
    EXPECT_EQ(widgetOf(*database, "scm.weight")->name(), "Weight (kg)");
    EXPECT_EQ(database->list<Widget>().size(), stored->list<Widget>().size());
    EXPECT_EQ(lines(*database),
              std::vector<std::string>{"CHG: Velmoran 'name' was changed from 'WEIGHT' to "
                                       "'WEIGHT', tavo 'name' was set to 'Weight (kg)'"});
}

TEST_F(StudyOperationsTest, SyncStudyFailsWithoutSynchronizingWhenTheImportFails)
{
    auto stored = import(true, "v1");
    // Added after the stored study is imported, because that import would otherwise run into the
    // same fault.
    fake_->addFault(R"({"match": {"name": "study-schedule"}, "message": {"id": "LOCK",
                        "text": "design is being edited"}})");
    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(import_.connector().syncStudy(session(), "DEMO-1", kUser, "v2", *stored, *database,
                                               status));
    EXPECT_EQ(status.getMessage(), "schedule : design is being edited");
    // The context names the importer's request, not syncStudy: an import failure is passed on with
    // its original origin and is not overwritten by the connector.
    EXPECT_EQ(status.getContext(),
              "VelmoranStudyImporter::EdcConnector::VelmoranStudyImporter::requestStudySchedules");
    // A version already exists in the database at this point, but it has no audit entries and the
    // study does not list it. Code that looks up versions through the study will therefore not
    // find the partial import.
    EXPECT_TRUE(database->studyVersion()->auditEntryIds().empty());
    EXPECT_TRUE(database->findStudyInfoByName("DEMO-1")->versionIds().empty());
}

TEST_F(StudyOperationsTest, SyncStudyFailsWhenTheSynchronizerCannot)
{
    // Holds no version, so the import succeeds and the synchronizer is the step that fails. The
    // status then carries syncStudy's context, in contrast to the import failure above.
    Database stored("pro.demo1");
    auto database = Testing::DesignImport::prepared();
    Status status;
    EXPECT_FALSE(
        import_.connector().syncStudy(session(), "DEMO-1", kUser, "v2", stored, *database, status));
    EXPECT_TRUE(status.hasCode(-1));
    EXPECT_EQ(status.getMessage(), "Failed to locate 'version' in the stored database.");
    EXPECT_EQ(status.getContext(),
              "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::syncStudy");
    // The version is registered with the study only after synchronization has succeeded, so a
    // failure at this late step leaves the list empty as well.
    EXPECT_TRUE(database->findStudyInfoByName("DEMO-1")->versionIds().empty());
}
