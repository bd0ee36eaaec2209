#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/ItemHelpers.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/LinkedIds.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;

class MongoConnectionTest : public Testing::MongoStandInTest
{
protected:
    MongoConnection connect() { return MongoConnection(host(), static_cast<int>(port())); }

    // Stores the fixture study and returns it.
    Testing::FixtureStudy storedFixture()
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
        // function that returns the fixture. A failed store is therefore reported, and the calling
        // test still runs on.
        auto fixture = Testing::buildFixtureStudy();
        EXPECT_TRUE(connect().storeDatabase(*fixture.database));
        return fixture;
    }
};

// Splits captured standard output into lines.
std::vector<std::string> linesOf(const std::string& output)
{
    // A newline ends a line and starts no new one: "a\nb\n" gives {a, b}, "a\n\nb" gives {a, "",
    // b}, and empty output gives no lines at all.
    std::vector<std::string> lines;
    std::string line;
    for (char c : output)
    {
        if (c == '\n')
        {
            lines.push_back(line);
            line.clear();
        }
        else
            line += c;
    }
    // Keeps a last line that has no newline after it. Without the check, output that ends in a
    // newline would gain an empty line and the tests' line counts would be one too high.
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

TEST_F(MongoConnectionTest, AStoredStudyLoadsBackWithTheSameItemsAndPrintsTheReadCounts)
{
    // The stored ids live on in the fixture's objects, so the fixture has to stay in scope as the
    // reference for everything compared below.
    const auto fixture = storedFixture();

    auto connection = connect();
    Database loaded("Fixture Study");
    auto study = StudyInfo::create(&loaded);
    // The result is the number of items read: 1 here, and 0 for a study that is not stored. The
    // study item is loaded on its own because the import below reads a version and what belongs to
    // it, and lists no study among its counts.
    EXPECT_EQ(connection.loadSingleItem(*study), 1u);
    auto version = StudyVersion::create(&loaded);
    testing::internal::CaptureStdout();
    // The result is kept and asserted only after the capture has been taken back. An ASSERT
    // between the two would leave the test with standard output still redirected.
    const bool imported = connection.importVersionById(*version, fixture.version->currentId());
    const auto lines = linesOf(testing::internal::GetCapturedStdout());
    ASSERT_TRUE(imported);

    // Seven read counts and one line with the time taken. This is an ASSERT because the next line
    // steps back from lines.end(), which needs at least one line.
    ASSERT_EQ(lines.size(), 8u);
    const std::vector<std::string> counts(lines.begin(), lines.end() - 1);
    EXPECT_EQ(counts, (std::vector<std::string>{
                          "Mongo read '9' widgets", "Mongo read '10' measurements",
                          "Mongo read '1' unscheduled_events", "Mongo read '3' scheduled_events",
                          "Mongo read '1' study_schedules", "Mongo read '2' schedule_elements",
                          "Mongo read '1' audit_entries"}));
    // The time differs from run to run, so only its form is checked. regex_match has to match the
    // whole line, so text before or after the time would fail too.
    EXPECT_TRUE(std::regex_match(lines.back(), std::regex("Mongo import: [0-9]+ms")))
        << lines.back();

    // Same items, ids, links and fields: every item writes the document its source wrote.
    EXPECT_EQ(Testing::storedTexts(loaded), Testing::storedTexts(*fixture.database));
    EXPECT_EQ(study->name(), "Fixture Study");
    EXPECT_EQ(version->name(), "v1");
    EXPECT_EQ(loaded.studyVersion(), version);
    bool ok = true;
    EdcConnector::Status status;
    // validate() reports in two ways, by its return value and through ok, and both must be true.
    // The status message is printed only if ok is false.
    EXPECT_TRUE(loaded.validate("check", ok, status));
    EXPECT_TRUE(ok) << status.getMessage();
}

TEST_F(MongoConnectionTest, AVersionLoadedWithoutTheWidgetsTrailLacksOnlyTheWidgetsEntries)
{
    auto fixture = Testing::buildFixtureStudy();
    // One entry for each kind of link, and one without a link, are added before the store. With
    // the fixture's own entry that makes five, of which only the one linked to the widget may be
    // missing later.
    fixture.version->addLinkedAuditEntry("designer", "a widget", fixture.bmiWidget);
    fixture.version->addLinkedAuditEntry("designer", "a measurement", fixture.weight);
    fixture.version->addLinkedAuditEntry("designer", "an event", fixture.unscheduledEvent);
    fixture.version->addNamedAuditEntry("designer", "no link");
    ASSERT_TRUE(connect().storeDatabase(*fixture.database));

    // The texts of the loaded version's entries, sorted.
    const auto entriesLoaded = [&](AuditTrail trail)
    {
        Database loaded("Fixture Study");
        auto version = StudyVersion::create(&loaded);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(connect().importVersionById(*version, fixture.version->currentId(), trail));
        const auto lines = linesOf(testing::internal::GetCapturedStdout());
        std::vector<std::string> texts;
        loaded.forEachAuditEntry(
            [&](std::shared_ptr<AuditEntry>& entry)
            {
                // Returning true lets the iteration go on to the next entry.
                texts.push_back(entry->description());
                return true;
            });
        std::sort(texts.begin(), texts.end());
        // The audit count is the seventh line of the output, and it must agree with what was
        // registered: '5' for the whole trail, '4' without the widgets. If fewer lines were
        // printed, at() throws and the test fails instead of reading past the end.
        EXPECT_EQ(lines.at(6), Poco::format("Mongo read '%z' audit_entries", texts.size()));
        // Leaving out the widgets' entries must not leave out the widgets themselves.
        EXPECT_TRUE(loaded.findWidgetById(fixture.bmiWidget->currentId()));
        return texts;
    };

    std::vector<std::string> whole{fixture.auditEntry->description(), "a measurement", "a widget",
                                   "an event", "no link"};
    // Both sides are sorted, so the test does not depend on the order in which entries are read.
    // Removing one text below keeps the rest sorted, and no second sort is needed.
    std::sort(whole.begin(), whole.end());
    EXPECT_EQ(entriesLoaded(AuditTrail::whole), whole);
    // Relies on "a widget" being in the list, as erasing the end iterator is undefined. Only this
    // one text goes; the fixture's own entry is expected in both results.
    whole.erase(std::find(whole.begin(), whole.end(), "a widget"));
    EXPECT_EQ(entriesLoaded(AuditTrail::withoutWidgets), whole);
}

TEST_F(MongoConnectionTest, AVersionIsFoundByANameHeldOnce)
{
    const auto fixture = storedFixture();
    auto connection = connect();

    Database loaded("Fixture Study");
    auto version = StudyVersion::create(&loaded);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(connection.importVersionByName(*version, "v1"));
    // The same eight lines as an import by id: once the name is resolved, the whole version is
    // read.
    EXPECT_EQ(linesOf(testing::internal::GetCapturedStdout()).size(), 8u);
    EXPECT_EQ(version->currentId(), fixture.version->currentId());
    EXPECT_TRUE(loaded.findWidgetById(fixture.bmiWidget->currentId()));

    // A second version of the same name makes the name ambiguous.
    Database other("Fixture Study");
    // The second version comes from a separate Database object with the same study name, so it
    // lands beside the first one on the server and gets an id of its own.
    StudyVersion::createNamed(&other, "v1", "a copy");
    ASSERT_TRUE(connection.storeDatabase(other));
    Database again("Fixture Study");
    auto ambiguous = StudyVersion::create(&again);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(connection.importVersionByName(*ambiguous, "v1"));
    // No output and an empty name show that the ambiguous name is refused before anything is read
    // into the version, rather than one of the two being picked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ambiguous->name(), "");
}

TEST_F(MongoConnectionTest, ReadsThatFindNoSingleDocumentAnswerFalseWithTheErrorText)
{
    const auto fixture = storedFixture();
    const std::string widgetId = fixture.bmiWidget->currentId();
    std::string upperCase = widgetId;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (char& c : upperCase)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case
    {
        std::string id;
        bool found;
    };
    // Hex digits count in either case. The misses cover a well-formed id that is not stored, ids
    // too short, empty or too long (26 characters), and one of the right length, 24, whose last
    // character is no hex digit. A malformed id gives the same false and the same kind of text as
    // an unknown one; it does not throw.
    const std::vector<Case> cases = {
        {widgetId, true},
        {upperCase, true},
        {"0123456789abcdef01234567", false},
        {"abc", false},
        {"", false},
        {widgetId + "00", false},
        {"0123456789abcdef0123456z", false},
    };
    auto connection = connect();
    for (const auto& c : cases)
    {
        Database database("Fixture Study");
        auto widget = Widget::create(&database);
        // A name set beforehand shows whether a read touched the item: a hit replaces it with
        // "bmi", a miss must leave it alone.
        widget->setName("unchanged");
        std::string error;
        EXPECT_EQ(connection.loadItemById(*widget, c.id, error), c.found) << c.id;
        if (c.found)
        {
            EXPECT_EQ(widget->name(), "bmi");
            EXPECT_EQ(error, "");
        }
        else
        {
            EXPECT_EQ(widget->name(), "unchanged");
            // The text names the database as it is called on the server, "Fixture Study" becoming
            // FIXTURE_STUDY, and quotes the id as it was passed: "abc" gives {_id:abc}, the empty
            // id gives {_id:}.
            EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.widget' {_id:" + c.id + "}");
        }
    }

    Database database("Fixture Study");
    auto version = StudyVersion::create(&database);
    std::string error;
    // A read by another field reports that field and its value in the same form. Only "v1" is
    // stored, so "v2" finds nothing.
    EXPECT_FALSE(connection.readItemByField("name", "v2", *version, error));
    EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.version' {name:v2}");
    testing::internal::CaptureStdout();
    // When the version itself is not found, the import stops before its first count, so nothing is
    // printed.
    EXPECT_FALSE(connection.importVersionById(*version, "0123456789abcdef01234567"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(MongoConnectionTest, PrefetchedFieldsAreAllThatTheReadsByIdGiveWithoutAnotherCommand)
{
    const auto fixture = storedFixture();
    const std::string widgetId = fixture.bmiWidget->currentId();
    const std::string missing = "0123456789abcdef01234567";
    auto connection = connect();
    // Drops the commands logged while the fixture was stored, so that the counts below start at
    // the prefetch.
    standIn().takeCommandLog();
    // Asks for one stored id, one that is well formed but unknown and one that is malformed, to
    // cover the three kinds a caller may pass together.
    connection.prefetchFields("Fixture Study", Widget::collectionName, {widgetId, missing, "abc"},
                              {"_measurements"});
    std::string error;
    const auto document = connection.readDocumentById("Fixture Study", "widget", widgetId, error);
    ASSERT_TRUE(document);
    std::vector<std::string> names;
    document->elementNames(names);
    // The id comes along without being asked for; of the other fields only the requested one is
    // there.
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "_measurements"}));
    Database database("Fixture Study");
    auto widget = Widget::create(&database);
    EXPECT_TRUE(connection.loadItemById(*widget, widgetId, error));
    EXPECT_EQ(widget->measurementIds(), fixture.bmiWidget->measurementIds());
    // The stored name is "bmi", but the item is filled from the prefetched fields alone, so a
    // field that was not asked for looks as if it were not stored. Callers must prefetch all the
    // fields they are going to use.
    EXPECT_EQ(widget->name(), "");
    // An id the prefetch did not find is remembered as missing, so this read fails with the usual
    // text without asking the server again.
    EXPECT_FALSE(connection.readDocumentById("Fixture Study", "widget", missing, error));
    EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.widget' {_id:" + missing + "}");
    // The one command is the prefetch itself: the document read, the item read and the failed read
    // after it sent nothing.
    EXPECT_EQ(standIn().takeCommandLog().size(), 1u);

    // What was not prefetched is read whole, with a find of its own.
    const auto whole = connection.readDocumentById(
        "Fixture Study", "measurement", fixture.bmiWidget->measurementIds().front(), error);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->isType<std::string>("name"));
    EXPECT_FALSE(connection.readDocumentById("Fixture Study", "widget", "abc", error));
    EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.widget' {_id:abc}");
    // One command for the measurement. The malformed id adds none, since it fails without a
    // request.
    EXPECT_EQ(standIn().takeCommandLog().size(), 1u);
}

TEST_F(MongoConnectionTest, DocumentsPrefetchedInPlaceAreKeptOnlyWhereTheVisitAsks)
{
    const auto fixture = storedFixture();
    const std::string kept = fixture.weight->currentId();
    const std::string passed = fixture.height->currentId();
    const std::string missing = "0123456789abcdef01234567";
    auto connection = connect();
    standIn().takeCommandLog();
    std::map<std::string, std::vector<std::string>> visited;
    // One id is listed twice, and two have no document. The visit gets the raw bytes of each
    // document found, and its result decides whether that document is kept for later reads.
    connection.prefetchFieldsEach("Fixture Study", Measurement::collectionName,
                                  {kept, passed, missing, "abc", kept}, {"name"},
                                  [&](const Mongo::BsonBytes& bytes)
                                  {
                                      const auto document =
                                          Mongo::BsonCodec::decode(bytes.data, bytes.length);
                                      const std::string name = document->get<std::string>("name");
                                      // elementNames appends to the vector, so a document visited
                                      // twice would show up below as {_id, name, _id, name}. This
                                      // is how the test notices that the repeated id is visited
                                      // once.
                                      document->elementNames(visited[name]);
                                      return name == fixture.weight->name();
                                  });
    EXPECT_EQ(visited, (std::map<std::string, std::vector<std::string>>{
                           {fixture.weight->name(), {"_id", "name"}},
                           {fixture.height->name(), {"_id", "name"}}}));
    std::string error;
    const auto document = connection.readDocumentById("Fixture Study", "measurement", kept, error);
    ASSERT_TRUE(document);
    // The kept document holds only the prefetched fields, so this read was answered from it and
    // not by a new find.
    EXPECT_FALSE(document->isType<std::string>("description"));
    EXPECT_FALSE(connection.readDocumentById("Fixture Study", "measurement", missing, error));
    EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.measurement' {_id:" + missing + "}");
    // Again only the prefetch was sent: the kept document and the missing id are both answered
    // from what it brought back.
    EXPECT_EQ(standIn().takeCommandLog().size(), 1u);

    // A document the visit passed over is read whole, with a find of its own.
    const auto whole = connection.readDocumentById("Fixture Study", "measurement", passed, error);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->isType<std::string>("description"));
    EXPECT_EQ(standIn().takeCommandLog().size(), 1u);
    // Ids prefetched before are left out: nothing is sent.
    connection.prefetchFieldsEach("Fixture Study", Measurement::collectionName, {kept, missing},
                                  {"name"}, [](const Mongo::BsonBytes&) { return true; });
    EXPECT_TRUE(standIn().takeCommandLog().empty());
}

// Every second event's links are read by the visit itself, and its item is made as if they were
// not stored; the others are made whole from the fields asked for.
TEST_F(MongoConnectionTest, EventsLoadedWithSomeFieldsHoldTheOthersAsAbsent)
{
    const auto fixture = storedFixture();
    auto connection = connect();
    Database database("Fixture Study");
    std::vector<std::shared_ptr<ScheduledEvent>> events;
    Poco::MongoDB::Document enabled;
    enabled.add("enabled", true);
    std::vector<std::vector<std::string>> linksVisited;
    // The list names the fields to load, and "_widgets" is the field the visit may take over. The
    // visit returns true when it has dealt with that field itself, and false to have it put into
    // the item.
    ASSERT_TRUE(connection.loadScheduledEventFieldsEach(
        enabled, {"name", "_widgets", "execution-time"}, "_widgets", events, database,
        [&](const Mongo::BsonBytes& bytes)
        {
            // Reads the links straight from the bytes handed to the visit, without decoding the
            // whole document.
            Mongo::BsonLookup document(Mongo::BsonView::checked(bytes.data, bytes.length));
            linksVisited.push_back(readStoredLinkArray(document, "_widgets"));
            // The size is taken after the push: the first visit sees 1 and returns false, the
            // second sees 2 and returns true. With the fixture's three events, only the one at
            // index 1 is taken by the visit.
            return linksVisited.size() % 2 == 0;
        }));
    ASSERT_EQ(events.size(), fixture.scheduledEvents.size());
    ASSERT_EQ(linksVisited.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        SCOPED_TRACE(i);
        // The comparison goes by position, so it also requires the events to come back in the
        // order in which the fixture holds them.
        const auto& stored = *fixture.scheduledEvents[i];
        EXPECT_EQ(events[i]->currentId(), stored.currentId());
        EXPECT_EQ(database.findScheduledEventById(stored.currentId()), events[i]);
        EXPECT_EQ(events[i]->name(), stored.name());
        EXPECT_EQ(linksVisited[i], stored.widgetIds());
        // Matches the visit's result: the event at index i was visit number i + 1, so the odd
        // indexes are the ones that returned true.
        const bool takenByTheVisit = i % 2 == 1;
        EXPECT_EQ(events[i]->widgetIds(),
                  takenByTheVisit ? std::vector<std::string>() : stored.widgetIds());
        EXPECT_EQ(events[i]->executionTime(), stored.executionTime());
        // Neither the measurement links nor the sequence was in the field list, so both keep the
        // values of an item whose document lacks them.
        EXPECT_TRUE(events[i]->measurementIds().empty());
        EXPECT_EQ(events[i]->sequence(), 0u);
    }
}

TEST_F(MongoConnectionTest, LoadItemByTypeRegistersOnlyWhatItRead)
{
    const auto fixture = storedFixture();
    auto connection = connect();
    Database database("Fixture Study");

    std::string error;
    auto widget =
        connection.loadItemByType(database, "widget", fixture.bmiWidget->currentId(), error);
    ASSERT_TRUE(widget);
    EXPECT_EQ(widget->name(), "bmi");
    EXPECT_EQ(database.findWidgetById(fixture.bmiWidget->currentId()), widget);
    EXPECT_EQ(error, "");

    EXPECT_FALSE(connection.loadItemByType(database, "widget", "0123456789abcdef01234567", error));
    EXPECT_EQ(error, "Failed to Mongo read 'FIXTURE_STUDY.widget' {_id:0123456789abcdef01234567}");
    // A marker to show that a type name which cannot be loaded leaves the error text untouched,
    // unlike an id that is not found. Both calls below pass ids that are stored, so only the type
    // name can be the cause.
    error = "kept";
    EXPECT_FALSE(
        connection.loadItemByType(database, "audit-log", fixture.auditEntry->currentId(), error));
    EXPECT_FALSE(connection.loadItemByType(database, "widgets", widget->currentId(), error));
    EXPECT_EQ(error, "kept");

    std::vector<std::shared_ptr<CollectionItem>> items;
    database.allItems(items);
    // The one item is the widget loaded first, although four more reads have been tried since.
    EXPECT_EQ(items.size(), 1u) << "a failed read registers nothing";

    for (const std::string collection : {"measurement", "element", "schedule", "scheduled-event",
                                         "unscheduled-event", "study", "version"})
    {
        std::vector<std::shared_ptr<CollectionItem>> stored;
        fixture.database->allItems(stored);
        // Takes the fixture's first item of the collection as the source. The ASSERT after it
        // guards the dereference in case the fixture holds none.
        const auto source =
            std::find_if(stored.begin(), stored.end(),
                         [&](const auto& item) { return item->collection() == collection; });
        ASSERT_NE(source, stored.end());
        auto item = connection.loadItemByType(database, collection, (*source)->currentId(), error);
        ASSERT_TRUE(item) << collection << ": " << error;
        EXPECT_EQ(item->collection(), collection);
        EXPECT_EQ(item->name(), (*source)->name());
    }
}

TEST_F(MongoConnectionTest, StudyNameAndSingleItemOfAStudyThatIsNotStored)
{
    storedFixture();
    auto connection = connect();
    // The lookup works in any letter case because the name is turned into the server's form first,
    // while the answer is the spelling stored in the study. An unknown study gives an empty name,
    // not an error.
    EXPECT_EQ(connection.readStudyName("fixture study"), "Fixture Study");
    EXPECT_EQ(connection.readStudyName("No Such Study"), "");

    Database missing("No Such Study");
    auto study = StudyInfo::create(&missing);
    EXPECT_EQ(connection.loadSingleItem(*study), 0u);
    EXPECT_EQ(study->name(), "");
}

TEST_F(MongoConnectionTest, LoadingAVersionTwiceRegistersEveryItemAgainWithItsStoredId)
{
    const auto fixture = storedFixture();
    auto connection = connect();
    Database database("Fixture Study");
    // Captured only to keep the imports' output out of the test log; the text is thrown away.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(connection.importVersionById(*StudyVersion::create(&database),
                                                 fixture.version->currentId()));
    testing::internal::GetCapturedStdout();

    std::size_t widgets = 0;
    database.forEachWidget(
        [&](std::shared_ptr<Widget>& widget)
        {
            // The comparison adds 1 for a match and 0 otherwise. Two matches show that the second
            // import registered a new item beside the first instead of replacing it.
            widgets += widget->currentId() == fixture.bmiWidget->currentId();
            return true;
        });
    EXPECT_EQ(widgets, 2u);

    // A copy of such a database gives each duplicate its own id, and links to a duplicated id
    // point to the copy of the first item that held it.
    const auto copy = Database::clone(database);
    std::vector<std::string> bmiCopies;
    copy->forEachWidget(
        [&](std::shared_ptr<Widget>& widget)
        {
            // The copies have new ids, so they are recognised by name.
            if (widget->name() == "bmi")
                bmiCopies.push_back(widget->currentId());
            return true;
        });
    ASSERT_EQ(bmiCopies.size(), 2u);
    EXPECT_NE(bmiCopies[0], bmiCopies[1]);
    std::size_t events = 0;
    copy->forEachUnscheduledEvent(
        [&](std::shared_ptr<UnscheduledEvent>& event)
        {
            // Example: both loaded widgets hold id A, and their copies get B and C. Both copied
            // events linked to A, and both must now link to B, the copy that comes first.
            EXPECT_EQ(event->widgetIds(), std::vector<std::string>{bmiCopies[0]});
            ++events;
            return true;
        });
    EXPECT_EQ(events, 2u);
}

TEST_F(MongoConnectionTest, AllBatchesOfALargeVersionAreRead)
{
    Database source("Large Study");
    auto version = StudyVersion::createNamed(&source, "v1", "");
    auto event = UnscheduledEvent::createNamed(&source, "event", "");
    version->addUnscheduledEvent(event);
    // More than the 101 documents that MongoDB puts into a first batch by default, so a reader
    // that stopped after the first batch would come up short.
    const unsigned widgetCount = 250;
    for (unsigned i = 0; i < widgetCount; ++i)
    {
        auto widget = Widget::createKeypadNumber(&source, Poco::format("w%u", i), "");
        widget->setSequence(i);
        event->addWidget(widget);
    }
    auto connection = connect();
    ASSERT_TRUE(connection.storeDatabase(source));

    Database loaded("Large Study");
    auto loadedVersion = StudyVersion::create(&loaded);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(connection.importVersionById(*loadedVersion, version->currentId()));
    const auto lines = linesOf(testing::internal::GetCapturedStdout());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "Mongo read '250' widgets");
    // In the server's order, which is the order of storing.
    unsigned expected = 0;
    loaded.forEachWidget(
        [&](std::shared_ptr<Widget>& widget)
        {
            // The counter runs from w0 upwards, so this checks the order, while the comparison
            // after the loop checks that none of the 250 is missing.
            EXPECT_EQ(widget->name(), Poco::format("w%u", expected++));
            return true;
        });
    EXPECT_EQ(expected, widgetCount);
}

TEST_F(MongoConnectionTest, NoServerFailsAtConstructionOrAtTheFirstCommand)
{
    // Where no server ever answered, the connection fails at once. The port stays bound, never
    // listening, while it is tried, so that no server that another test starts meanwhile can
    // take it.
    Poco::Net::StreamSocket unlistened;
    // Port 0 lets the system choose a free port, which is then read back from the socket. A port
    // that is bound but not listening refuses connections.
    unlistened.impl()->bind(Poco::Net::SocketAddress("127.0.0.1", 0));
    const int neverOpen = unlistened.address().port();
    EXPECT_THROW(MongoConnection(host(), neverOpen), Poco::Exception);
    // The pool's monitoring knew the stand-in answering: it is not asked again before the
    // first command, which then fails.
    const int gonePort = static_cast<int>(port());
    standIn().stop();
    EXPECT_THROW(MongoConnection(host(), gonePort).readStudyName("S1"), Poco::Exception);
}

}  // namespace
