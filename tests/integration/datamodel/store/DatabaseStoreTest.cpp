#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"
#include "datamodel/ObjectId.h"
#include "mongo/BsonCodec.h"
#include "tests/support/BsonDocuments.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using Poco::MongoDB::Document;
using Poco::MongoDB::ElementTraits;

// A well-formed id that belongs to no stored version; the items only need something to refer to.
const std::string versionId = "0123456789abcdef01234567";

class DatabaseStoreTest : public Testing::MongoStandInTest
{
protected:
    // Reads through a client of its own, so it sees what the server holds. The pointer is null if
    // no document has the id, and callers check that before using it.
    Document::Ptr byId(const std::string& collection, const std::string& id)
    {
        Mongo::PooledClient client(host(), port());
        Document filter;
        filter.add("_id", DataModel::toObjectId(id));
        return client.findOne("STUDY_A", collection, filter);
    }

    bool store(Database& database)
    {
        Mongo::PooledClient client(host(), port());
        return database.store(client);
    }
};

// The keys of a document with their BSON type codes, in order.
std::vector<std::pair<std::string, int>> layout(const Document& document)
{
    // Keeps the order of the keys, so comparing two layouts checks names, types and order at once.
    std::vector<std::pair<std::string, int>> result;
    for (const auto& name : Testing::elementNames(document))
        result.emplace_back(name, document.get(name)->type());
    return result;
}

TEST_F(DatabaseStoreTest, StoredLayoutUpdateInPlaceAndErase)
{
    Database database("study.a");
    auto measurement =
        Measurement::createNumber(&database, "weight", "in kg", 0, 200, 0.5, 1, 70, "kg", "");
    measurement->setVersionId(versionId);
    measurement->setEdcInformation("field_name", "WEIGHT");
    // The branch is a number in the model but is stored as hexadecimal text with six digits, so 1
    // becomes "0x000001".
    measurement->setBranch(1);
    measurement->setSequence(3);
    auto entry = AuditEntry::createLinked(&database, "alice", "created", measurement);
    ASSERT_TRUE(store(database));

    const int str = ElementTraits<std::string>::TypeId;
    const int doc = ElementTraits<Document::Ptr>::TypeId;
    const int oid = ElementTraits<Poco::MongoDB::ObjectId::Ptr>::TypeId;
    const int i64 = ElementTraits<Poco::Int64>::TypeId;
    auto stored = byId("measurement", measurement->currentId());
    ASSERT_FALSE(stored.isNull());
    EXPECT_EQ(layout(*stored),
              (std::vector<std::pair<std::string, int>>{{"_id", oid},
                                                        {"name", str},
                                                        {"description", str},
                                                        {"edc-information", doc},
                                                        {"_version", doc},
                                                        {"branch", str},
                                                        {"sequence", i64},
                                                        {"type", str},
                                                        {"type-information", doc}}));
    EXPECT_EQ(stored->get<std::string>("branch"), "0x000001");
    EXPECT_EQ(stored->get<Document::Ptr>("type-information")->get<double>("maximum"), 200.0);

    auto storedEntry = byId("audit-log", entry->currentId());
    ASSERT_FALSE(storedEntry.isNull());
    // An audit entry has no branch, sequence or type fields, and its "edc-information" is stored
    // as null where the measurement, which was given some, has a document.
    EXPECT_EQ(layout(*storedEntry),
              (std::vector<std::pair<std::string, int>>{
                  {"_id", oid},
                  {"name", str},
                  {"description", str},
                  {"edc-information", ElementTraits<Poco::MongoDB::NullValue>::TypeId},
                  {"_version", doc},
                  {"_link", doc},
                  {"time", str}}));
    EXPECT_EQ(storedEntry->get<Document::Ptr>("_link")->get<std::string>("id"),
              measurement->currentId());

    // A field written beside the data model's keys survives a second store, which updates in place.
    {
        Mongo::PooledClient client(host(), port());
        Document filter;
        filter.add("_id", DataModel::toObjectId(measurement->currentId()));
        Document update;
        update.addNewDocument("$set").add("extra", std::string("kept"));
        ASSERT_TRUE(client.update("STUDY_A", "measurement", filter, update).succeeded());
    }
    measurement->setName("body weight");
    ASSERT_TRUE(store(database));
    // Still one document: the second store found the measurement by its id and did not insert it
    // again.
    ASSERT_EQ(all("STUDY_A", "measurement").size(), 1u);
    stored = byId("measurement", measurement->currentId());
    EXPECT_EQ(stored->get<std::string>("name"), "body weight");
    EXPECT_EQ(stored->get<std::string>("extra"), "kept");

    Testing::LogCapture log({"DataModel.Cfg.Database"});
    Mongo::PooledClient client(host(), port());
    EXPECT_TRUE(database.erase(client));
    EXPECT_TRUE(all("STUDY_A", "measurement").empty());
    EXPECT_TRUE(all("STUDY_A", "audit-log").empty());
    // Erasing what is no longer stored counts as erased.
    EXPECT_TRUE(database.erase(client));
    // Both calls log 2/2, one item for the measurement and one for its entry, even though the
    // second call had nothing left to remove.
    EXPECT_EQ(log.count("Erased '2/2' items from database '" + client.address() + " | STUDY_A' ["),
              2u);
}

TEST_F(DatabaseStoreTest, AWriteErrorCostsOnlyItsItemAndNamesIt)
{
    // The third item fails: new, in the insert; stored before, in the update of its keys.
    for (const bool storedBefore : {false, true})
    {
        SCOPED_TRACE(storedBefore);
        // Each round needs an empty server, or the documents of the first would be added to the
        // count at the end of the second.
        standIn().reset();
        Database database("study a");
        for (int i = 0; i < 5; ++i)
            Measurement::createBool(&database, "m" + std::to_string(i), "");
        if (storedBefore)
        {
            ASSERT_TRUE(store(database));
        }
        // The statement index counts from 0, so 2 hits "m2". Which command has to fail depends on
        // the round: new items are inserted, known ones updated.
        standIn().failCommand(storedBefore ? "update" : "insert",
                              {.errmsg = "E11000 duplicate key", .code = 11000, .statement = 2});
        Testing::LogCapture log({"DataModel.Cfg.Database"});
        EXPECT_FALSE(store(database));
        EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR),
                  std::vector<std::string>{
                      "database communication error: E11000 duplicate key @ measurement | m2"});
        EXPECT_EQ(log.count("Update/Created '4/5' items in database"), 1u);
        // A failed insert leaves the item out, giving 4. A failed update leaves the earlier
        // document in place, giving 5.
        EXPECT_EQ(all("STUDY_A", "measurement").size(), storedBefore ? 5u : 4u);
    }
}

TEST_F(DatabaseStoreTest, NewItemsGoInWithOneInsertPerCollectionAndNoRead)
{
    Database database("study a");
    auto measurement = Measurement::createBool(&database, "m", "");
    std::vector<std::shared_ptr<AuditEntry>> entries;
    for (int i = 0; i < 3; ++i)
        entries.push_back(
            AuditEntry::createLinked(&database, "ann", "entry " + std::to_string(i), measurement));
    Mongo::PooledClient client(host(), port());
    // Clears the log so that it holds only what insertNew() sends.
    standIn().takeCommandLog();
    ASSERT_TRUE(database.insertNew(client));
    using Logged = Testing::MongoStandIn::LoggedCommand;
    // The last number is how many documents a command carries. The three entries share one insert,
    // and no find comes first.
    EXPECT_EQ(standIn().takeCommandLog(),
              (std::vector<Logged>{{"insert", "STUDY_A", "measurement", 1},
                                   {"insert", "STUDY_A", "audit-log", 3}}));
    const auto stored = all("STUDY_A", "audit-log");
    ASSERT_EQ(stored.size(), 3u);
    // The encoded bytes are compared, so field order and types must agree as well as the values.
    for (std::size_t i = 0; i < stored.size(); ++i)
        EXPECT_EQ(Mongo::BsonCodec::encode(*stored[i]),
                  Mongo::BsonCodec::encode(Testing::storedDocumentOf(*entries[i])));

    // An item that is stored already is no new one: it fails, named, and the others go in.
    Measurement::createBool(&database, "second", "");
    Testing::LogCapture log({"DataModel.Cfg.Database"});
    EXPECT_FALSE(database.insertNew(client));
    // The measurement "m" and its three entries are stored already and give four errors; "second"
    // still goes in, which makes two measurements.
    EXPECT_EQ(log.texts(Poco::Message::PRIO_ERROR).size(), 4u);
    EXPECT_EQ(all("STUDY_A", "measurement").size(), 2u);
}

TEST_F(DatabaseStoreTest, ADocumentGoneAfterTheReadIsWrittenWholeAgain)
{
    Database database("study a");
    auto measurement =
        Measurement::createNumber(&database, "weight", "in kg", 0, 200, 0.5, 1, 70, "kg", "");
    measurement->setVersionId(versionId);
    // The read of the stored ids answers that the document is stored; it is not (any more).
    Document::Ptr listed = new Document;
    auto& cursor = listed->addNewDocument("cursor");
    Poco::MongoDB::Array::Ptr batch = new Poco::MongoDB::Array;
    batch->add("0", Testing::MongoStandInTest::withId(measurement->id()));
    cursor.add("firstBatch", batch)
        .add("id", Poco::Int64(0))
        .add("ns", std::string("STUDY_A.measurement"));
    listed->add("ok", 1.0);
    standIn().setReply("find", listed);
    standIn().takeCommandLog();

    ASSERT_TRUE(store(database));
    using Logged = Testing::MongoStandIn::LoggedCommand;
    // The find reports the document as stored, so the first update addresses only its keys and
    // matches nothing. The second then writes the whole document.
    EXPECT_EQ(standIn().takeCommandLog(),
              (std::vector<Logged>{{"find", "STUDY_A", "measurement", 0},
                                   {"update", "STUDY_A", "measurement", 1},
                                   {"update", "STUDY_A", "measurement", 1}}));
    const auto stored = byId("measurement", measurement->currentId());
    ASSERT_FALSE(stored.isNull());
    // Equal bytes show that the result is a complete document and not just the fields of an
    // update.
    EXPECT_EQ(Mongo::BsonCodec::encode(*stored),
              Mongo::BsonCodec::encode(Testing::storedDocumentOf(*measurement)));
}

TEST_F(DatabaseStoreTest, ProgressEverySixteenItems)
{
    Database database("study a");
    for (int i = 0; i < 40; ++i)
        Measurement::createBlob(&database, "m", "");
    Testing::LogCapture log({"DataModel.Cfg.Database"});
    Mongo::PooledClient client(host(), port());
    ASSERT_TRUE(database.store(client));
    const auto lines = log.texts(Poco::Message::PRIO_INFORMATION);
    // One line at the start, two for progress and one at the end. Progress shows the index of the
    // item, counted from 0, after every 16 items: 15 and 31. The next would be 47, beyond the last
    // index, 39.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0],
              "Prepare to store database '" + client.address() + "' | STUDY_A [40 items]");
    EXPECT_EQ(lines[1], "[15/40]");
    EXPECT_EQ(lines[2], "[31/40]");
    EXPECT_EQ(
        lines[3].rfind(
            "Update/Created '40/40' items in database '" + client.address() + " | STUDY_A [", 0),
        0u)
        << lines[3];

    Database empty("nothing");
    // With no items there is nothing to fail, so the store counts as a success.
    EXPECT_TRUE(empty.store(client));
}

TEST_F(DatabaseStoreTest, UnreachableServerFailsEveryItem)
{
    Database database("study a");
    Measurement::createBool(&database, "first", "");
    Measurement::createBool(&database, "second", "");
    // Stopped before store() makes its client, so no command can reach a server.
    standIn().stop();
    Testing::LogCapture log({"DataModel.Cfg.Database"});
    EXPECT_FALSE(store(database));
    const auto errors = log.texts(Poco::Message::PRIO_ERROR);
    // Each item gets its own error line with its name, and the summary counts none as written, so
    // the log tells exactly what is missing.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].rfind("exception: ", 0), 0u);
    EXPECT_NE(errors[0].find(" @ measurement | first"), std::string::npos) << errors[0];
    EXPECT_EQ(log.count("Update/Created '0/2' items"), 1u);
}

TEST_F(DatabaseStoreTest, LinkArraysReadBackInOrderWhateverTheirNames)
{
    const struct
    {
        // Both counts exceed ten, so the element names reach two digits. Sorted as text, a plain
        // "10" comes before "2", so the order must not depend on sorting the names.
        int count;
        DataModel::Cfg::Link::Names names;
    } cases[] = {{11, DataModel::Cfg::Link::Names::ZeroPadded},
                 {12, DataModel::Cfg::Link::Names::Plain}};
    Mongo::PooledClient client(host(), port());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.count);
        std::vector<std::string> ids;
        for (int i = 0; i < c.count; ++i)
            ids.push_back(DataModel::generateObjectId());
        Document document;
        // Doubles as the search key: the document is inserted without a known id and found again
        // by its count, which differs between the cases.
        document.add("count", c.count);
        DataModel::Cfg::Link::writeArray(document, "_schedules", "schedule", ids, c.names);
        ASSERT_TRUE(client.insert("STUDY_A", "version", document).succeeded());
        Document filter;
        filter.add("count", c.count);
        const auto stored = client.findOne("STUDY_A", "version", filter);
        ASSERT_FALSE(stored.isNull());
        EXPECT_EQ(DataModel::Cfg::Link::readArray(*stored, "_schedules"), ids);
    }
}

}  // namespace
