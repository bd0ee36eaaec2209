/*
 * Exercises audit entries against a real database: writing them to documents, reading them back,
 * linking them to items and validating them. An entry made through a create function joins the
 * list of its database, and validation adds further entries to that same list, so the tests count
 * and index entries after each check. Outcomes come back over three paths that are checked
 * separately: the return value, the ok flag and the status message.
 */
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeParser.h>
#include <Poco/Exception.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "tests/support/BsonDocuments.h"

namespace
{

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using Poco::MongoDB::Document;

// Returns the entries in the order the database visits them, which lets tests pick one by
// position. The callback returns true throughout because false would end the walk early.
std::vector<std::shared_ptr<AuditEntry>> entriesOf(const Database& database)
{
    std::vector<std::shared_ptr<AuditEntry>> entries;
    database.forEachAuditEntry(
        [&](std::shared_ptr<AuditEntry>& e)
        {
            entries.push_back(e);
            return true;
        });
    return entries;
}

TEST(AuditEntryTest, NamedEntryDocument)
{
    Database database("study");
    auto entry = AuditEntry::createNamed(&database, "alice", "changed it");
    Document document;
    entry->toMongoDB(document);
    auto stored = Testing::bsonRoundTrip(document);
    // The vectors are compared element by element, so the order of the keys counts as well as
    // their presence.
    EXPECT_EQ(
        Testing::elementNames(*stored),
        (std::vector<std::string>{"name", "description", "edc-information", "_link", "time"}));
    const auto& link = *stored->get<Document::Ptr>("_link");
    EXPECT_EQ(Testing::elementNames(link), (std::vector<std::string>{"type", "id"}));
    EXPECT_EQ(link.get<std::string>("type"), "");
    EXPECT_EQ(link.get<std::string>("id"), "");
    const std::string time = stored->get<std::string>("time");
    EXPECT_EQ(time.back(), 'Z');
    // Starts at a value other than the expected 0, so the check below passes only if the parser
    // really stored the offset it read from 'Z'.
    int tzd = 1;
    const auto parsed =
        Poco::DateTimeParser::parse(Poco::DateTimeFormat::ISO8601_FORMAT, time, tzd);
    EXPECT_EQ(tzd, 0);
    // The entry is stamped with the current time when made; less than five seconds leaves room for
    // a slow run.
    EXPECT_LT(std::abs(Poco::Timestamp().epochTime() - parsed.timestamp().epochTime()), 5);

    auto read = AuditEntry::create(&database);
    read->fromMongoDB(*stored);
    EXPECT_EQ(read->linkId(), "");
    EXPECT_EQ(read->time(), time);
    bool ok = true;
    EdcConnector::Status status;
    EXPECT_TRUE(read->validate("check", ok, status));
    EXPECT_EQ(entriesOf(database).size(), 3u);  // two made here, one for the missing version
}

TEST(AuditEntryTest, LinkedEntryRegistersAndIdentifiesItsItem)
{
    Database database("study");
    Database other("other");
    auto measurement = Measurement::createBool(&other, "m", "");
    measurement->setVersionId("0123456789abcdef01234567");
    // Has neither a database nor an id, so linking to it must supply the id before the link can
    // hold one.
    auto unassigned = std::make_shared<Measurement>(nullptr, -1, "new", "");
    auto first = AuditEntry::createLinked(&database, "who", "what", measurement);
    auto second = AuditEntry::createLinked(&database, "who", "what", unassigned);

    EXPECT_EQ(first->linkType(), "measurement");
    // The item belongs to another database, yet linking also makes it findable in this one. Its
    // version id is carried over to the entry.
    EXPECT_EQ(first->linkId(), measurement->currentId());
    EXPECT_EQ(first->versionId(), "0123456789abcdef01234567");
    EXPECT_EQ(database.findMeasurementById(measurement->currentId()), measurement);
    EXPECT_TRUE(unassigned->hasId());
    EXPECT_EQ(second->linkId(), unassigned->currentId());
    EXPECT_EQ(database.findMeasurementById(unassigned->currentId()), unassigned);
    EXPECT_EQ(AuditEntry::createLinked(&database, "who", "no link", nullptr)->linkId(), "");
    // The factories refuse a null database, although the Measurement constructor accepts one, as
    // used above.
    EXPECT_THROW(AuditEntry::createLinked(nullptr, "who", "what", measurement),
                 Poco::NullPointerException);
    EXPECT_THROW(Measurement::create(nullptr), Poco::NullPointerException);
}

TEST(AuditEntryTest, ValidationRecordsDanglingLinksWithoutTouchingTheStatus)
{
    const struct
    {
        std::string type, id;
    } cases[] = {{"measurement", "5f1a2b3c4d5e6f7081920a1b"}, {"", "5f1a2b3c4d5e6f7081920a1b"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        Database database("study");
        Document document;
        document.addNewDocument("_link").add("type", c.type).add("id", c.id);
        auto entry = AuditEntry::create(&database);
        entry->fromMongoDB(document);
        bool ok = true;
        EdcConnector::Status status;
        // The return value only says that the check could be carried out; the failure it found is
        // reported through ok.
        ASSERT_TRUE(entry->validate("check", ok, status));
        EXPECT_FALSE(ok);
        // The version check sets the status; the link check adds its entry after it.
        EXPECT_EQ(status.getMessage(), "Failed to locate 'version.'");
        const auto entries = entriesOf(database);
        // Position 0 is the entry under test, 1 the record of the missing version and 2 the record
        // of the dangling link. Asserting the size first keeps entries[2] within range.
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[2]->description(), "Failed to locate '" + c.type + "." + c.id + "'");
        EXPECT_EQ(entries[2]->linkType(), "audit-log");
        EXPECT_EQ(entries[2]->linkId(), entry->currentId());
    }
}

TEST(AuditEntryTest, ReadingLinksAndTime)
{
    Database database("study");
    auto entry = AuditEntry::create(&database);
    // Kept to show that reading a document without a "time" key leaves the stamp from creation in
    // place.
    const std::string stamped = entry->time();

    Document nullLink;
    nullLink.add("_link", Poco::MongoDB::NullValue());
    entry->fromMongoDB(nullLink);
    EXPECT_EQ(entry->linkId(), "");
    EXPECT_EQ(entry->time(), stamped);

    Document withoutType;
    withoutType.addNewDocument("_link").add("id", std::string("abc"));
    // A null link is accepted, but a link document must have its "type" key.
    EXPECT_THROW(entry->fromMongoDB(withoutType), Poco::NotFoundException);

    Document linked;
    linked.addNewDocument("_link").add("type", std::string("widget")).add("id", std::string("a"));
    linked.add("time", std::string("2016-05-01T12:00:00Z"));
    entry->fromMongoDB(linked);
    // The map goes from old id to new id. The link holds "a", so {b, c} changes nothing; {a, b}
    // then turns it into "b".
    entry->remapIds({{"b", "c"}});
    EXPECT_EQ(entry->linkId(), "a");
    entry->remapIds({{"a", "b"}});
    EXPECT_EQ(entry->linkId(), "b");
    EXPECT_EQ(entry->linkType(), "widget");
    EXPECT_EQ(entry->time(), "2016-05-01T12:00:00Z");

    auto copy = AuditEntry::create(&database);
    entry->copyTo(*copy);
    EXPECT_EQ(copy->linkId(), "b");
    EXPECT_EQ(copy->time(), "2016-05-01T12:00:00Z");
    // Link and time are copied, the id is not: "_" is what currentId gives while no id is
    // assigned.
    EXPECT_EQ(copy->currentId(), "_");
}

}  // namespace
