/*
 * Checks the database as a container of items: its name, registration, lookup by id, walking,
 * validation and cloning. An item can be listed in several databases while its back pointer names
 * at most one of them. Loading a document can change an item's id after it was listed, so lookups
 * in each database that holds it have to follow. The helpers below produce such id changes without
 * a server.
 */
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/AuditLog.h"
#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "tests/support/LogCapture.h"

namespace
{

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;

// Reads a document holding only "_id" id into item, as a load does.
void load(DataModel::Cfg::CollectionItem& item, const std::string& id)
{
    Poco::MongoDB::Document document;
    // The id has to be added as an ObjectId, made from 24 hex digits; a plain string under "_id"
    // would be passed over when read.
    document.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
    item.fromMongoDB(document);
}

// Uses the constructor and not a create function, so the item points to the database but is not
// added to its list.
std::shared_ptr<Measurement> withId(Database& database, const std::string& id)
{
    auto item = std::make_shared<Measurement>(&database, -1, "", "");
    load(*item, id);
    return item;
}

TEST(DatabaseTest, NormalizeName)
{
    // ASCII letters become upper case and each listed special character becomes one underscore:
    // the twelve in the third case give twelve. The two UTF-8 bytes of the accented letter and the
    // hyphen stay unchanged.
    const struct
    {
        std::string name, normalized;
    } cases[] = {
        {"my study.v1", "MY_STUDY_V1"},
        {"a/b\\c", "A_B_C"},
        {".$*<>:|?/\"\\ ", "____________"},
        {"Caf\xC3\xA9-9", "CAF\xC3\xA9-9"},
        {"", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Database::normalizeName(c.name), c.normalized);
        EXPECT_EQ(Database(c.name).name(), c.normalized);
    }
}

TEST(DatabaseTest, NameCheckRefusesNamesThatPickOtherDatabases)
{
    // The longest accepted name has 63 characters. The explicit length 3 keeps the zero byte
    // inside the string; without it the literal would end after "a".
    const struct
    {
        std::string name;
        bool accepted;
    } cases[] = {
        {"Diabetes Study", true},
        {std::string(63, 'x'), true},
        {std::string(64, 'x'), false},
        {"", false},
        {std::string("a\0b", 3), false},
        {"tab\there", false},
        {"del\x7F", false},
        {"admin", false},
        {"Local", false},
        {"config", false},
        {"audit", false},
        {"audit2", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string reason;
        // "Audit" is passed as the name of the audit database, and "audit" is refused, so the
        // comparison ignores case.
        EXPECT_EQ(Database::isAcceptableName(c.name, "Audit", reason), c.accepted);
        // A reason is given exactly when the name is refused.
        EXPECT_EQ(reason.empty(), c.accepted);
    }

    // Without an audit database given, the configured one is reserved.
    auto* auditLog = DataModel::AuditLog::AuditLog::instance();
    // The audit log is a shared instance, so its settings are put back at the end; otherwise later
    // tests would run with "AUDIT" configured.
    const auto saved = auditLog->settings();
    auto settings = saved;
    settings.database = "AUDIT";
    auditLog->configure(settings);
    std::string reason;
    EXPECT_FALSE(Database::isAcceptableName("audit", reason));
    EXPECT_TRUE(Database::isAcceptableName("audit2", reason));
    auditLog->configure(saved);
}

TEST(DatabaseTest, AddRegistersOncePerId)
{
    Database database("s");
    auto item = std::make_shared<Measurement>(nullptr, -1, "", "");
    // Adding gives the item an id and, because it has no database yet, sets its back pointer.
    database.addMeasurement(item);
    database.addMeasurement(item);
    database.addMeasurement(nullptr);
    EXPECT_TRUE(item->hasId());
    EXPECT_EQ(item->database(), &database);

    Database other("o");
    // Another object with the same id: adding it must neither replace the listed item nor change
    // the twin's own database.
    auto twin = withId(other, item->currentId());
    database.addMeasurement(twin);
    EXPECT_EQ(database.findMeasurementById(item->currentId()), item);
    EXPECT_EQ(twin->database(), &other);

    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> all;
    database.allItems(all);
    // Four add calls leave one item: the repeat, the null pointer and the twin are all turned
    // away.
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(database.find("measurement", item->currentId()), item);
    // Unknown collection names give null even though the id itself is listed.
    EXPECT_EQ(database.find("widget", item->currentId()), nullptr);
    EXPECT_EQ(database.find("nothing", item->currentId()), nullptr);
}

TEST(DatabaseTest, LookupsByIdFollowTheItemsIds)
{
    const std::string x = "0000000000000000000000a1", y = "0000000000000000000000b2",
                      z = "0000000000000000000000c3";
    Database database("s");
    auto first = Measurement::createBool(&database, "first", "");
    auto second = Measurement::createBool(&database, "second", "");
    auto other = std::make_unique<Database>("other");
    // From here on the item is in two lists, and a change of its id has to reach both.
    other->addMeasurement(first);

    // A load replaces the fresh id in every list that holds the item.
    const std::string fresh = first->currentId();
    load(*first, x);
    EXPECT_EQ(database.findMeasurementById(x), first);
    EXPECT_EQ(other->findMeasurementById(x), first);
    EXPECT_EQ(database.findMeasurementById(fresh), nullptr);

    // Items that come to share an id: the first in list order answers, then the next.
    load(*second, x);
    EXPECT_EQ(database.findMeasurementById(x), first);
    load(*first, y);
    EXPECT_EQ(database.findMeasurementById(x), second);
    // Lookup by collection name follows the same id changes as the typed lookup.
    EXPECT_EQ(database.find("measurement", y), first);
    // Back to the shared id, the earlier item answers again, also in the other list.
    load(*first, x);
    EXPECT_EQ(database.findMeasurementById(x), first);
    EXPECT_EQ(other->findMeasurementById(x), first);
    load(*first, y);
    EXPECT_EQ(database.findMeasurementById(x), second);

    // A list that is gone is no longer told.
    other.reset();
    load(*first, z);
    EXPECT_EQ(database.findMeasurementById(z), first);
    EXPECT_EQ(database.findMeasurementById(y), nullptr);
    // Also when the list that held an item first is gone, the later ones are told.
    auto early = std::make_unique<Database>("early");
    auto moved = Measurement::createBool(early.get(), "moved", "");
    database.addMeasurement(moved);
    early.reset();
    // The id y is free again since first moved on to z, so only this item can answer to it.
    load(*moved, y);
    EXPECT_EQ(database.findMeasurementById(y), moved);
    // A copy is made unassigned and then given its own id, under which it is found.
    auto copy = Measurement::create(&database);
    first->copyTo(*copy);
    // Needs id(), not currentId(): the copy has no id after copyTo, and this call assigns one,
    // which the list must learn of before the lookup runs.
    EXPECT_EQ(database.findMeasurementById(copy->id()), copy);
    EXPECT_EQ(database.findMeasurementById(z), first);
}

TEST(DatabaseTest, ItemsOfAnotherDatabaseKeepTheirBackPointerAndLoseItWithTheirDatabase)
{
    auto owner = std::make_unique<Database>("owner");
    auto item = Measurement::createBool(owner.get(), "m", "");
    {
        Database shortLived("short");
        shortLived.add(item);
        EXPECT_EQ(shortLived.findMeasurementById(item->currentId()), item);
        // Listing an item elsewhere does not take it over; the pointer set by its first database
        // stays.
        EXPECT_EQ(item->database(), owner.get());
        auto own = Measurement::createBlob(&shortLived, "b", "");
        EXPECT_EQ(own->database(), &shortLived);
        item = own;  // survives its database
    }
    // A database clears the back pointers of its items when it is destroyed. Without that, the
    // item would hold the address of a dead object here.
    EXPECT_EQ(item->database(), nullptr);
    EXPECT_EQ(item->databaseName(), "");
}

TEST(DatabaseTest, AddByCollectionNameAndForEach)
{
    Database database("s");
    // An item whose collection name matches none of the database's lists; add drops it without an
    // error.
    struct Other : DataModel::Cfg::CollectionItem
    {
        Other() : CollectionItem(nullptr, "", "", "no-such-list") {}
    };
    database.add(std::make_shared<Other>());
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> all;
    database.allItems(all);
    EXPECT_TRUE(all.empty());

    int calls = 0;
    // The comma expression counts the call and then returns true. With no entries the callback
    // never runs, and the walk counts as completed.
    EXPECT_TRUE(
        database.forEachAuditEntry([&](std::shared_ptr<AuditEntry>&) { return ++calls, true; }));
    EXPECT_EQ(calls, 0);
    for (int i = 0; i < 3; ++i)
        AuditEntry::createNamed(&database, "n", std::to_string(i));
    // The first call gives 1 < 2 and goes on, the second gives 2 < 2 and stops. The walk returns
    // false and the third entry is not visited.
    EXPECT_FALSE(
        database.forEachAuditEntry([&](std::shared_ptr<AuditEntry>&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
    auto second = database.findMeasurementIf([](const Measurement&) { return true; });
    // Only audit entries were added, so even a predicate that accepts everything finds no
    // measurement.
    EXPECT_EQ(second, nullptr);
}

TEST(DatabaseTest, ValidateWithoutStudyItemLogsAndReturnsTrue)
{
    Database database("my study");
    Testing::LogCapture log({"DataModel.Cfg.Database"});
    bool ok = true;
    EdcConnector::Status status;
    EXPECT_TRUE(database.validate("check", ok, status));
    EXPECT_TRUE(ok);
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the very start, which makes this a prefix test; what
    // follows the bracket is not compared.
    EXPECT_EQ(lines[0].rfind("Validation check 'MY_STUDY' [", 0), 0u) << lines[0];
}

TEST(DatabaseTest, CloneGivesFreshIdsAndRepointsLinks)
{
    Database source("study");
    auto measurement = Measurement::createNumber(&source, "w", "", 0, 1, 1, 0, 0, "", "");
    auto entry = AuditEntry::createLinked(&source, "who", "what", measurement);
    auto foreign = AuditEntry::createNamed(&source, "who", "x");
    const std::string measurementId = measurement->currentId();

    auto copy = Database::clone(source);
    EXPECT_EQ(copy->name(), "STUDY");
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> items;
    copy->allItems(items);
    // Measurements come before audit entries, and each list keeps its order: 0 is the measurement,
    // 1 the linked entry and 2 the unlinked one. The index accesses below rely on this.
    ASSERT_EQ(items.size(), 3u);
    for (const auto& item : items)
    {
        EXPECT_TRUE(item->hasId());
        EXPECT_EQ(item->database(), copy.get());
        // Looking up each copy's id in the source finds nothing, so no id was carried over.
        EXPECT_EQ(source.find(item->collection(), item->currentId()), nullptr);
    }
    auto copiedEntry = std::dynamic_pointer_cast<AuditEntry>(items[1]);
    ASSERT_TRUE(copiedEntry);
    // The link must lead to the copied measurement; with the old id it would point to an item the
    // clone doesn't contain.
    EXPECT_EQ(copiedEntry->linkId(), items[0]->currentId());
    // Cloning leaves the source as it was, both the link and the id it refers to.
    EXPECT_EQ(entry->linkId(), measurementId);
    EXPECT_EQ(measurement->currentId(), measurementId);

    // A source without items can be cloned too, and the clone takes its normalized name.
    EXPECT_EQ(Database::clone(Database("empty"))->name(), "EMPTY");
}

}  // namespace
