/*
 * Exercises the study items one by one: versions, studies, schedules, elements, events and the
 * links between them. Most tests build an item in an in-memory database, write it to a MongoDB
 * document with toMongoDB and load that document, or a handmade one, into an item with
 * fromMongoDB, then compare what both hold. The link tests pin the element names, the reading
 * order and the reaction to missing or mistyped arrays. The rest cover state changes, removal,
 * deep copies, refused null items and the branch and version that a child takes from its parent.
 * No test needs a server.
 */
#include <gtest/gtest.h>

#include "tests/support/BsonDocuments.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/LogCapture.h"

namespace
{

using namespace DataModel::Cfg;
using DataModel::DataType;
using Poco::MongoDB::Document;

// The shared pointer from create is dropped at once, so only the ids are returned. A caller that
// needs the item again gets it through findMeasurementById, which works because the database keeps
// what create made.
std::vector<std::string> idsOf(Database& database, int count)
{
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
    {
        ids.push_back(Measurement::create(&database)->id());
    }
    return ids;
}

// Builds the two-field form in which items store a link. Nothing checks that the id belongs to an
// existing item, so tests can use short ids such as "a".
Document::Ptr linkTo(const std::string& type, const std::string& id)
{
    Document::Ptr link = new Document;
    link->add("type", type).add("id", id);
    return link;
}

// Pins three rules. "Invalid" can be reached from each state listed, "Published" only from "Draft"
// or "Invalid", and no other state returns to "Draft". A refused request leaves the state as it
// was, without an exception.
TEST(StudyVersion, StateMachine)
{
    struct Case
    {
        const char* current;
        const char* requested;
        const char* result;
    };
    // Names are compared exactly, so "published" on an invalid version changes nothing. An unknown
    // stored state such as "Retired" is kept as read and can only be left for "Invalid".
    const Case cases[] = {
        {"Draft", "Draft", "Draft"},
        {"Draft", "Published", "Published"},
        {"Draft", "Invalid", "Invalid"},
        {"Draft", "draft", "Draft"},
        {"Draft", "Archived", "Draft"},
        {"Invalid", "Draft", "Invalid"},
        {"Invalid", "Published", "Published"},
        {"Invalid", "Invalid", "Invalid"},
        {"Invalid", "published", "Invalid"},
        {"Published", "Draft", "Published"},
        {"Published", "Published", "Published"},
        {"Published", "Invalid", "Invalid"},
        {"Published", "invalid", "Published"},
        {"", "Published", ""},
        {"", "Draft", ""},
        {"", "Invalid", "Invalid"},
        {"Retired", "Published", "Retired"},
        {"Retired", "Invalid", "Invalid"},
    };
    Database database("states");
    for (const Case& c : cases)
    {
        auto version = StudyVersion::create(&database);
        // The starting state goes in through a document because setState would refuse values such
        // as "" or "Retired".
        Document stored;
        stored.add("state", std::string(c.current));
        version->fromMongoDB(stored);
        version->setState(c.requested);
        EXPECT_EQ(version->state(), c.result) << c.current << " -> " << c.requested;
    }
    // A version that was neither loaded nor changed starts as "Draft".
    EXPECT_EQ(StudyVersion::create(&database)->state(), "Draft");
}

TEST(LinkLists, RoundTripInOrderBeyondTenEntries)
{
    auto f = Testing::buildFixtureStudy();
    Database& db = *f.database;
    // Twelve entries reach the two-digit positions 10 and 11. Sorted as plain text, "10" would
    // come before "2", so a reader that ordered names that way would fail here but pass with ten
    // entries.
    const auto ids = idsOf(db, 12);
    // Each item with lists of links gets twelve entries, is written and read into a fresh item.
    auto study = StudyInfo::create(&db);
    auto version = StudyVersion::create(&db);
    auto schedule = StudySchedule::create(&db);
    auto element = ScheduleElement::create(&db);
    auto event = UnscheduledEvent::create(&db);
    auto widget = Widget::create(&db);
    // A composite type is needed because the loop below fills positions 0 to 11, and a plain
    // widget logs an error for positions above 0.
    widget->setWidgetType(DataModel::WidgetType::CALCULATE_BMI);
    for (unsigned i = 0; i < ids.size(); ++i)
    {
        const auto measurement = db.findMeasurementById(ids[i]);
        study->addVersion(StudyVersion::create(&db));
        version->addSchedule(StudySchedule::create(&db));
        version->addUnscheduledEvent(UnscheduledEvent::create(&db));
        version->addNamedAuditEntry("who", "what");
        schedule->addElement(ScheduleElement::create(&db));
        // Only the fourth event is added as the reference, so the reference point must later equal
        // the id at index 3 and not simply the first or last one.
        element->addScheduledEvent(ScheduledEvent::create(&db), i == 3);
        event->addMeasurement(measurement);
        event->addWidget(Widget::create(&db));
        // The type information is null on purpose. Its list must still grow along with the ids,
        // which the size check of 12 after reading confirms.
        widget->addMeasurementAt(i, measurement, nullptr);
    }
    // Writes one item and loads the result into another, so an equal list afterwards can only have
    // come through the document.
    const auto roundTrip = [](CollectionItem& item, CollectionItem& fresh)
    {
        Document written;
        item.toMongoDB(written);
        fresh.fromMongoDB(written);
    };
    auto studyRead = StudyInfo::create(&db);
    roundTrip(*study, *studyRead);
    EXPECT_EQ(studyRead->versionIds(), study->versionIds());
    // Comparing two lists would also pass if both were empty. The fixed count shows that the
    // twelve additions really arrived.
    EXPECT_EQ(study->versionCount(), 12u);
    auto versionRead = StudyVersion::create(&db);
    roundTrip(*version, *versionRead);
    EXPECT_EQ(versionRead->scheduleIds(), version->scheduleIds());
    EXPECT_EQ(versionRead->unscheduledEventIds(), version->unscheduledEventIds());
    EXPECT_EQ(versionRead->auditEntryIds(), version->auditEntryIds());
    EXPECT_EQ(version->auditEntryIds().size(), 12u);
    auto scheduleRead = StudySchedule::create(&db);
    roundTrip(*schedule, *scheduleRead);
    EXPECT_EQ(scheduleRead->elementIds(), schedule->elementIds());
    auto elementRead = ScheduleElement::create(&db);
    roundTrip(*element, *elementRead);
    EXPECT_EQ(elementRead->scheduledEventIds(), element->scheduledEventIds());
    EXPECT_EQ(elementRead->referencePoint(), element->scheduledEventIds()[3]);
    auto eventRead = UnscheduledEvent::create(&db);
    roundTrip(*event, *eventRead);
    // Compared with the original ids and not with the source event, so a wrong order in either
    // adding or reading would show.
    EXPECT_EQ(eventRead->measurementIds(), ids);
    EXPECT_EQ(eventRead->widgetIds(), event->widgetIds());
    auto widgetRead = Widget::create(&db);
    roundTrip(*widget, *widgetRead);
    EXPECT_EQ(widgetRead->measurementIds(), ids);
    EXPECT_EQ(widgetRead->typeInformationList().size(), 12u);

    // "_schedules" keeps its plain element names; the others are ten digits wide.
    Document written;
    version->toMongoDB(written);
    std::vector<std::string> names;
    written.get<Poco::MongoDB::Array::Ptr>("_schedules")->elementNames(names);
    // Index 10 is the eleventh entry, the first whose plain name has two digits. Both spellings
    // are part of the stored format, so changing either one alters the documents written.
    EXPECT_EQ(names[10], "10");
    names.clear();
    written.get<Poco::MongoDB::Array::Ptr>("_audit-entries")->elementNames(names);
    EXPECT_EQ(names[10], "0000000010");
}

// The elements are stored as 10, 2 and 0 and must be read as 0, 2 and 10. Gaps between the numbers
// are allowed and leave no empty entries: the result has three ids.
TEST(LinkLists, StoredElementsAreReadInIndexOrder)
{
    Database database("order");
    Document stored;
    Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
    links->add("0000000010", linkTo("measurement", "c"));
    links->add("0000000002", linkTo("measurement", "b"));
    links->add("0000000000", linkTo("measurement", "a"));
    stored.add("_measurements", links);
    // One array serves both items, since each reads only its own key. The links say "measurement",
    // yet the schedule accepts them as elements, so the type of a link is not checked on reading.
    stored.add("_elements", links);
    auto event = ScheduledEvent::create(&database);
    event->fromMongoDB(stored);
    EXPECT_EQ(event->measurementIds(), (std::vector<std::string>{"a", "b", "c"}));
    auto schedule = StudySchedule::create(&database);
    schedule->fromMongoDB(stored);
    EXPECT_EQ(schedule->elementIds(), (std::vector<std::string>{"a", "b", "c"}));
}

// An absent array counts as an empty list, but a key that is present with anything other than an
// array is an error. Null belongs to the second group, although some other fields accept it.
TEST(LinkLists, MissingRequiredArraysReadEmptyAndMistypedOnesThrow)
{
    Database database("required");
    const Document empty;
    auto study = StudyInfo::create(&database);
    auto version = StudyVersion::create(&database);
    auto schedule = StudySchedule::create(&database);
    auto element = ScheduleElement::create(&database);
    // Pairs each item with its required arrays. The common base type lets one loop handle four
    // different classes through fromMongoDB.
    const std::vector<std::pair<std::shared_ptr<CollectionItem>, std::vector<std::string>>> items =
        {{study, {"_versions"}},
         {version, {"_schedules", "_unscheduled-events", "_audit-entries"}},
         {schedule, {"_elements"}},
         {element, {"_scheduled-events"}}};
    for (const auto& [item, keys] : items)
    {
        EXPECT_NO_THROW(item->fromMongoDB(empty)) << item->collection();
        for (const std::string& key : keys)
        {
            for (bool asString : {false, true})
            {
                // Each document holds just the one bad key. For the version, the other arrays are
                // then missing and read as empty, so the exception must come from the key under
                // test.
                Document mistyped;
                if (asString)
                    mistyped.add(key, std::string("x"));
                else
                    mistyped.add(key, Poco::MongoDB::NullValue());
                EXPECT_THROW(item->fromMongoDB(mistyped), Poco::BadCastException) << key;
            }
        }
    }
    // The failed reads above must not have left any links behind.
    EXPECT_EQ(study->versionCount(), 0u);
    EXPECT_TRUE(version->scheduleIds().empty());
    EXPECT_TRUE(schedule->elementIds().empty());
    EXPECT_TRUE(element->scheduledEventIds().empty());

    // A link that has a type but no id raises NotFoundException, a different exception from the
    // one for a mistyped array.
    Document linkWithoutId;
    Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
    Document::Ptr typeOnly = new Document;
    typeOnly->add("type", std::string("version"));
    links->add("0000000000", typeOnly);
    linkWithoutId.add("_versions", links);
    EXPECT_THROW(study->fromMongoDB(linkWithoutId), Poco::NotFoundException);
}

// Follows the active version from loading, through adding and removing versions, to the point
// where it is cleared.
TEST(StudyInfo, ActiveVersionAndRemoval)
{
    Database database("active");
    auto study = StudyInfo::create(&database);
    auto version = StudyVersion::create(&database);
    auto other = StudyVersion::create(&database);
    Document written;
    study->toMongoDB(written);
    EXPECT_EQ(written.get<std::string>("study"), "ACTIVE");
    // Type 10 is the BSON null, which is how a study without an active version is stored.
    EXPECT_EQ(written.get("_active-version")->type(), 10);

    Document stored;
    // The active version is set by loading a document. It names a version that is not yet in the
    // list, and the versions are added afterwards.
    stored.add("_active-version", linkTo("version", version->id()));
    study->fromMongoDB(stored);
    study->addVersion(version);
    // Adding the same version again is not filtered out, hence the count of 3 for two different
    // versions.
    study->addVersion(version);
    study->addVersion(other);
    EXPECT_EQ(study->versionCount(), 3u);
    EXPECT_TRUE(study->hasActiveVersion());

    // Removing a version that is not the active one must leave the active one alone.
    study->removeVersion(other);
    EXPECT_EQ(study->activeVersionId(), version->id());
    // Removing the active version leaves the study without one instead of naming a removed one.
    study->removeVersion(version);
    // Before this removal the list held the same version twice. One call takes out both entries,
    // so the count goes from 2 to 0.
    EXPECT_EQ(study->versionCount(), 0u);
    EXPECT_FALSE(study->hasActiveVersion());
    // The text "_" stands for no active version, so code that needs to know should ask
    // hasActiveVersion and not test for an empty id.
    EXPECT_EQ(study->activeVersionId(), "_");
    // Removal only cuts the link. The version itself stays in the database and can still be found.
    EXPECT_EQ(database.findStudyVersionById(version->id()), version);
}

TEST(ScheduleElement, NumberAndReferencePointSurviveStoreLoadAndCopy)
{
    auto f = Testing::buildFixtureStudy();
    auto& element = f.elements[0];
    element->setNumber(-1);
    Document written;
    element->toMongoDB(written);
    // The number is stored as an unsigned 32-bit value in a 64-bit field, so -1 becomes
    // 4294967295. Reading narrows it again and gives -1.
    EXPECT_EQ(written.get<Poco::Int64>("number"), 4294967295LL);
    auto read = ScheduleElement::create(f.database.get());
    read->fromMongoDB(written);
    EXPECT_EQ(read->number(), -1);
    EXPECT_EQ(read->referencePoint(), f.scheduledEvents[0]->id());
    auto copy = ScheduleElement::create(f.database.get());
    read->copyTo(*copy);
    EXPECT_EQ(copy->number(), -1);
    EXPECT_EQ(copy->referencePoint(), read->referencePoint());
    EXPECT_EQ(copy->scheduledEventIds(), read->scheduledEventIds());

    Testing::LogCapture log({"DataModel.Cfg.ScheduleElement"});
    auto second = ScheduledEvent::create(f.database.get());
    // An element has at most one reference event. The second request is logged and the first
    // reference stays, but the event is still appended and takes the branch.
    element->addScheduledEvent(second, true);
    EXPECT_EQ(log.count("[Visit 1] already contains a reference event"), 1u);
    EXPECT_EQ(element->referencePoint(), f.scheduledEvents[0]->id());
    EXPECT_EQ(element->scheduledEventIds().back(), second->id());
    EXPECT_EQ(second->branch(), 0x1u);
    // Adopting an element into a schedule leaves its branch alone.
    EXPECT_EQ(f.elements[1]->branch(), 0x2u);

    Document withoutReference;
    // A null reference point is read as an empty id and written as null again, so the missing
    // reference survives a load and store.
    withoutReference.add("_reference-point", Poco::MongoDB::NullValue());
    auto bare = ScheduleElement::create(f.database.get());
    bare->fromMongoDB(withoutReference);
    EXPECT_EQ(bare->referencePoint(), "");
    Document bareWritten;
    bare->toMongoDB(bareWritten);
    EXPECT_EQ(bareWritten.get("_reference-point")->type(), 10);
}

// Covers how stored numbers are read, the default window, and which parts of an event a copy
// shares with its source.
TEST(ScheduledEvent, TimingWindowAndNotification)
{
    Database database("events");
    struct NumberCase
    {
        bool wide;
        Poco::Int64 stored;
        int read;
    };
    // Only a non-negative 64-bit value is taken over. -5 gives 0, a 32-bit 7 gives 0, a 64-bit 7
    // gives 7, and 4294967295 wraps to -1.
    for (const NumberCase& c : {NumberCase{true, -5, 0}, NumberCase{false, 7, 0},
                                NumberCase{true, 7, 7}, NumberCase{true, 4294967295LL, -1}})
    {
        Document stored;
        if (c.wide)
            stored.add("number", c.stored);
        else
            stored.add("number", static_cast<Poco::Int32>(c.stored));
        // Stored as a 64-bit value, the execution time is not taken over and reads as 0.
        stored.add("execution-time", static_cast<Poco::Int64>(5));
        stored.add("window", Poco::MongoDB::NullValue());
        auto event = ScheduledEvent::create(&database);
        event->fromMongoDB(stored);
        EXPECT_EQ(event->number(), c.read) << c.stored;
        EXPECT_EQ(event->executionTime(), 0);
        EXPECT_FALSE(event->hasWindow());
        EXPECT_FALSE(event->hasNotification());
    }

    auto source = ScheduledEvent::createNamed(&database, "source", "");
    EXPECT_EQ(source->window()->start(), -300);
    EXPECT_EQ(source->window()->end(), 300);
    source->setNotification(std::make_shared<DataModel::Notification>());
    source->setCondition(Testing::conditionFrom(R"({"measurement":"m1"})"));
    // copyTo must give the copy its own window, notification and condition. Each is changed
    // through the copy, and the source must keep its old values.
    auto copy = ScheduledEvent::create(&database);
    source->copyTo(*copy);
    copy->window()->setStart(0);
    copy->notification()->setPush(true);
    copy->condition()->remapIds({{"m1", "m2"}});
    EXPECT_EQ(source->window()->start(), -300);
    EXPECT_FALSE(source->notification()->push());
    EXPECT_EQ(source->condition()->object()->getValue<std::string>("measurement"), "m1");
    // Unlike copyTo, setWindow keeps the very pointer it is given, so both events now share one
    // window and a change through either shows in both.
    copy->setWindow(source->window());
    EXPECT_EQ(copy->window(), source->window());
}

TEST(Event, AddersRefuseNullItemsAndHandChildrenBranchAndVersion)
{
    auto f = Testing::buildFixtureStudy();
    auto& event = f.unscheduledEvent;
    // Holds a copy of the list, so it still shows the old state after the calls below.
    const auto before = event->widgetIds();
    Testing::LogCapture log({"DataModel.Cfg.Event"});
    event->addWidget(nullptr);
    event->addMeasurement(nullptr);
    EXPECT_EQ(event->widgetIds(), before);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR).size(), 2u);

    auto measurement = Measurement::createBool(f.database.get(), "again", "");
    event->addMeasurement(measurement);
    // An event may list the same measurement more than once, and each call adds another entry.
    event->addMeasurement(measurement);
    EXPECT_EQ(std::count(event->measurementIds().begin(), event->measurementIds().end(),
                         measurement->id()),
              2);
    EXPECT_EQ(measurement->branch(), 0x80000000u);
    EXPECT_EQ(measurement->versionId(), f.version->id());

    Document written;
    // A fresh event writes an empty array for its widgets but null for its condition. The array
    // must be there as an array, since a reader rejects null for required lists.
    UnscheduledEvent::create(f.database.get())->toMongoDB(written);
    EXPECT_FALSE(written.get<bool>("enabled"));
    EXPECT_EQ(written.get("condition")->type(), 10);
    EXPECT_TRUE(written.get<Poco::MongoDB::Array::Ptr>("_widgets")->empty());
}

// Compares the top-level layout of each sample's stored document with the one recorded for its
// collection. A field that is added, dropped or given another type has to be matched in the
// recorded layouts.
TEST(DocumentLayout, EachCollectionOfTheFixture)
{
    auto f = Testing::buildFixtureStudy();
    const auto samples = f.layoutSamples();
    for (const auto& item : samples)
    {
        EXPECT_EQ(Testing::layout(Testing::storedDocumentOf(*item), Testing::LayoutDepth::TopLevel),
                  Testing::fixtureLayouts().at(item->collection()))
            << item->collection();
    }
}

}  // namespace
