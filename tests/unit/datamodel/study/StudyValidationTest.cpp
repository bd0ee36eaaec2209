/*
 * Runs the database's validation over the fixture study and checks what it reports. A whole study
 * must pass. Then single faults are put into fresh fixtures, and each must give its exact message,
 * the right audit entry and the right return value. Two results are kept apart: the return value
 * tells whether the walk over the study ran to its end, and the ok flag whether a recorded fault
 * was found. A last test covers the order in which conditions may use measurements.
 */
#include <gtest/gtest.h>

#include <functional>

#include "datamodel/Status.h"
#include "tests/support/FixtureStudy.h"

namespace
{

using namespace DataModel::Cfg;
using DataModel::DataType;
using Testing::FixtureStudy;

// Has the 24 hex digits of a MongoDB object id, so it looks like a real link and fails only
// because no item carries it.
const std::string bogus = "ffffffffffffffffffffffff";

// Collects the entries in the order the database visits them. The callback answers true each time
// so that the walk goes on to the next entry.
std::vector<std::shared_ptr<AuditEntry>> auditEntries(const Database& database)
{
    std::vector<std::shared_ptr<AuditEntry>> entries;
    database.forEachAuditEntry(
        [&entries](std::shared_ptr<AuditEntry>& entry)
        {
            entries.push_back(entry);
            return true;
        });
    return entries;
}

TEST(StudyValidation, TheFullFixtureStudyIsValid)
{
    auto f = Testing::buildFixtureStudy();
    bool ok = true;
    EdcConnector::Status status;
    EXPECT_TRUE(f.database->validate("check", ok, status));
    EXPECT_TRUE(ok) << status.getMessage();
    EXPECT_FALSE(status.isError());
    // The fixture brings one audit entry of its own. A successful validation adds none.
    EXPECT_EQ(auditEntries(*f.database).size(), 1u);
}

// One fault and its expected outcome. The functions take the fixture as a parameter because each
// case gets a newly built one, so nothing can be captured beforehand.
struct Breakage
{
    const char* what;
    // Breaks the fixture and answers the message the validation must give.
    std::function<std::string(FixtureStudy&)> breakIt;
    // The item the recorded audit entry must name; null: no entry is recorded.
    std::function<std::shared_ptr<CollectionItem>(FixtureStudy&)> failing;
    // The value validate must return. It can be true although faults were found, since most faults
    // are recorded and the walk goes on.
    bool completes;
};

TEST(StudyValidation, EachSingleBreakageGivesItsMessageEntryAndResult)
{
    const std::vector<Breakage> breakages = {
        {"a scheduled event names a missing measurement",
         [](FixtureStudy& f)
         {
             // remapIds replaces the id inside the event's links only. The measurement stays in
             // the database, so the link is what breaks.
             f.scheduledEvents[1]->remapIds({{f.measurements[DataType::NUMBER]->id(), bogus}});
             return "Failed to locate 'measurement." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.scheduledEvents[1]; }, true},
        {"a scheduled event names a missing widget",
         [](FixtureStudy& f)
         {
             f.scheduledEvents[0]->remapIds({{f.defaultWidgets[DataType::TIME]->id(), bogus}});
             return "Failed to locate 'widget." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.scheduledEvents[0]; }, true},
        {"an element names a missing scheduled event",
         [](FixtureStudy& f)
         {
             f.elements[0]->remapIds({{f.scheduledEvents[1]->id(), bogus}});
             return "Failed to locate 'scheduled-event." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.elements[0]; }, true},
        {"the schedule names a missing element",
         [](FixtureStudy& f)
         {
             f.schedule->remapIds({{f.elements[1]->id(), bogus}});
             return "Failed to locate 'element." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.schedule; }, true},
        {"the version names a missing schedule, which stops the walk",
         [](FixtureStudy& f)
         {
             // This case is recorded like the ones above, but validate returns false because the
             // walk does not go on without the schedule.
             f.version->remapIds({{f.schedule->id(), bogus}});
             return "Failed to locate 'schedule." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.version; }, false},
        {"a widget names a missing measurement",
         [](FixtureStudy& f)
         {
             f.bmiWidget->remapIds({{f.height->id(), bogus}});
             return "Failed to locate 'measurement." + bogus + "'";
         },
         [](FixtureStudy& f) { return f.bmiWidget; }, true},
        {"a window that does not start before it ends stops the walk",
         [](FixtureStudy& f)
         {
             // The window starts at -300, so start and end are now equal. That already counts as a
             // fault: the start has to be strictly smaller.
             f.scheduledEvents[0]->window()->setEnd(-300);
             return std::string("Start of window is not before end of window.");
         },
         nullptr, false},
        {"a scheduled event without window",
         [](FixtureStudy& f)
         {
             f.scheduledEvents[2]->setWindow(nullptr);
             return "Failed to locate mandatory 'window' for " + f.scheduledEvents[2]->name();
         },
         [](FixtureStudy& f) { return f.scheduledEvents[2]; }, true},
        {"a widget condition names an unknown measurement",
         [](FixtureStudy& f)
         {
             // The unknown id sits inside an "any" list, so the check has to descend into nested
             // conditions to find it.
             f.defaultWidgets[DataType::ENUM]->setCondition(
                 Testing::conditionFrom(R"({"any":[{"measurement":")" + bogus + R"("}]})"));
             return "Failed to locate 'measurement." + bogus + "' -> condition is invalid";
         },
         [](FixtureStudy& f) { return f.defaultWidgets[DataType::ENUM]; }, true},
        {"an event condition uses a measurement that has no value yet",
         [](FixtureStudy& f)
         {
             // This event's condition asks for a measurement that comes too late in the order to
             // have a value, although its id does exist.
             f.scheduledEvents[0]->setCondition(Testing::conditionFrom(
                 R"({"measurement":")" + f.measurements[DataType::TIME]->id() + R"("})"));
             return "Error: condition for scheduled-event 'Timepoint 1' is invalid: measurement "
                    "'time' is used which does not have a value yet when this condition is "
                    "evaluated.";
         },
         [](FixtureStudy& f) { return f.scheduledEvents[0]; }, true},
        {"an invalid version",
         [](FixtureStudy& f)
         {
             f.version->setState("Invalid");
             return std::string("Invalid state for StudyVersion 'Invalid'");
         },
         [](FixtureStudy& f) { return f.version; }, true},
    };
    for (const Breakage& breakage : breakages)
    {
        SCOPED_TRACE(breakage.what);
        auto f = Testing::buildFixtureStudy();
        // Must run before validate, and hands back the message built from ids and names of this
        // very fixture.
        const std::string message = breakage.breakIt(f);
        bool ok = true;
        EdcConnector::Status status;
        EXPECT_EQ(f.database->validate("check", ok, status), breakage.completes);
        EXPECT_EQ(status.getMessage(), message);
        const auto entries = auditEntries(*f.database);
        // A case built with nullptr holds an empty function, which tests as false. Then ok stays
        // true and only the fixture's own entry exists, so the fault shows just in the return
        // value and the status.
        if (!breakage.failing)
        {
            EXPECT_TRUE(ok);
            EXPECT_EQ(entries.size(), 1u);
            continue;
        }
        EXPECT_FALSE(ok);
        // Fatal on purpose, since the checks below need the new entry at the end of the list. It
        // also ends the loop over the remaining cases.
        ASSERT_EQ(entries.size(), 2u);
        const auto& entry = entries.back();
        const auto failing = breakage.failing(f);
        // The first argument of validate becomes the name of the recorded entry.
        EXPECT_EQ(entry->name(), "check");
        EXPECT_EQ(entry->description(), message);
        EXPECT_EQ(entry->linkType(), failing->collection());
        EXPECT_EQ(entry->linkId(), failing->currentId());
    }
}

// A condition is refused when its measurement has a higher sequence than the event and the two
// branches are related, meaning that they share a bit or that the event's branch is 0.
TEST(StudyValidation, ConditionOrderDependsOnRelatedBranches)
{
    struct Case
    {
        unsigned eventBranch;
        unsigned measurementBranch;
        unsigned measurementSequence;
        bool valid;
    };
    // The event has sequence 5.
    for (const Case& c :
         {Case{0x1, 0x3, 6, false}, Case{0x1, 0x2, 6, true}, Case{0x1, 0x3, 5, true},
          Case{0x1, 0x1, 4, true}, Case{0x0, 0x4, 9, false}})
    {
        auto f = Testing::buildFixtureStudy();
        auto& event = f.scheduledEvents[1];
        event->setBranch(c.eventBranch);
        event->setSequence(5);
        auto& measurement = f.measurements[DataType::DATE];
        measurement->setBranch(c.measurementBranch);
        measurement->setSequence(c.measurementSequence);
        event->setCondition(
            Testing::conditionFrom(R"({"measurement":")" + measurement->id() + R"("})"));
        bool ok = true;
        EdcConnector::Status status;
        // The walk completes even for the refused orders, so only ok tells the cases apart.
        EXPECT_TRUE(f.database->validate("check", ok, status));
        EXPECT_EQ(ok, c.valid) << c.eventBranch << "/" << c.measurementBranch << "/"
                               << c.measurementSequence << ": " << status.getMessage();
    }
}

}  // namespace
