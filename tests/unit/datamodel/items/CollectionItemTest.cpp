/*
 * Checks the behaviour items share, using Measurement as the concrete type: lazy ids, copying, the
 * document keys, id remapping and validation. Most items here are built with a null database,
 * which shows that these operations work without one. Only the last test needs a database, since a
 * failed validation is recorded there as an audit entry.
 */
#include <Poco/Exception.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/MongoDB/ObjectId.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/ObjectId.h"
#include "tests/support/BsonDocuments.h"

namespace
{

using DataModel::Cfg::AuditEntry;
using DataModel::Cfg::Database;
using DataModel::Cfg::Measurement;
using Poco::MongoDB::Document;

// At namespace scope, the lambdas in the case table further down can use it without capturing
// anything.
const std::string versionId = "0123456789abcdef01234567";

TEST(CollectionItemTest, IdIsAssignedOnFirstUseAndKept)
{
    Measurement item(nullptr, DataModel::DataType::BOOL, "m", "");
    EXPECT_FALSE(item.hasId());
    // currentId only reports the id, giving "_" while there is none, whereas id() assigns one.
    // These checks must therefore come before the first id() call.
    EXPECT_EQ(item.currentId(), "_");
    const std::string id = item.id();
    EXPECT_TRUE(DataModel::isObjectIdText(id));
    // A second call must return the same id, or links made with the first one would break.
    EXPECT_EQ(item.id(), id);
    EXPECT_EQ(item.currentId(), id);
    EXPECT_EQ(item.databaseName(), "");
}

TEST(CollectionItemTest, CopyToKeepsTargetTextsAndUnassignsItsId)
{
    Measurement source(nullptr, DataModel::DataType::BOOL, "source", "described");
    source.setEdcInformation("field_name", "WEIGHT");
    source.setVersionId(versionId);
    source.setBranch(3);
    source.setSequence(9);
    // A target that already has a name keeps it: "kept" stays although the source is called
    // "source".
    const struct
    {
        std::string targetName;
        std::string expectedName;
    } cases[] = {{"", "source"}, {"kept", "kept"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.targetName);
        Measurement target(nullptr, DataModel::DataType::TEXT, c.targetName, "");
        // Assigns an id first, so that "_" after the copy proves copyTo took it away. Otherwise
        // two items would share one id or the target would keep an outdated one.
        target.id();
        // Differs from the source's 3, so the check on the branch can't pass by chance.
        target.setBranch(7);
        source.copyTo(target);
        EXPECT_EQ(target.currentId(), "_");
        EXPECT_EQ(target.name(), c.expectedName);
        EXPECT_EQ(target.description(), "described");
        EXPECT_EQ(target.edcInformation("field_name", ""), "WEIGHT");
        EXPECT_EQ(target.versionId(), versionId);
        EXPECT_EQ(target.branch(), 3u);
        EXPECT_EQ(target.sequence(), 9u);
    }
}

TEST(CollectionItemTest, DocumentLayoutOfTheBaseKeys)
{
    Measurement item(nullptr, DataModel::DataType::BLOB, "n", "d");
    Document empty;
    item.toMongoDB(empty);
    EXPECT_EQ(Testing::elementNames(empty),
              (std::vector<std::string>{"name", "description", "edc-information", "branch",
                                        "sequence", "type", "type-information"}));
    // Without any EDC information the key is still written, holding null, while "_version" is left
    // out altogether.
    EXPECT_TRUE(empty.isType<Poco::MongoDB::NullValue>("edc-information"));

    item.setEdcInformation("id", "42");
    item.setVersionId(versionId);
    Document full;
    item.toMongoDB(full);
    // Once a version is set, its link stands between "edc-information" and "branch"; the other
    // keys keep their places.
    EXPECT_EQ(Testing::elementNames(full),
              (std::vector<std::string>{"name", "description", "edc-information", "_version",
                                        "branch", "sequence", "type", "type-information"}));
    const auto& link = *full.get<Document::Ptr>("_version");
    EXPECT_EQ(Testing::elementNames(link), (std::vector<std::string>{"type", "id"}));
    EXPECT_EQ(link.get<std::string>("type"), "version");
    EXPECT_EQ(link.get<std::string>("id"), versionId);

    Measurement read(nullptr, -1, "", "");
    read.fromMongoDB(*Testing::bsonRoundTrip(full));
    EXPECT_EQ(read.edcInformation("id", ""), "42");
    EXPECT_EQ(read.versionId(), versionId);
    // Reads into the same item again: the null EDC information and the absent "_version" must
    // clear what the first read stored, not leave "42" and the old version behind.
    read.fromMongoDB(*Testing::bsonRoundTrip(empty));
    EXPECT_EQ(read.edcInformation("id", "none"), "none");
    EXPECT_EQ(read.versionId(), "");
}

TEST(CollectionItemTest, ReadingPassesOverMistypedKeysButNotBrokenVersionLinks)
{
    // Each case fills a document and gives what the item holds after reading it. The expected
    // texts are not looked at in the cases that throw.
    const struct
    {
        std::string name;
        std::function<void(Document&)> fill;
        std::string expectedId;
        std::string expectedName;
        std::string expectedVersion;
        int throws;  // 0 none, 1 NotFound, 2 BadCast
    } cases[] = {
        {"ObjectId id and string name",
         [](Document& d)
         {
             d.add("_id", Poco::MongoDB::ObjectId::Ptr(
                              new Poco::MongoDB::ObjectId("5f1a2b3c4d5e6f7081920a1b")));
             d.add("name", std::string("read"));
         },
         "5f1a2b3c4d5e6f7081920a1b", "read", "", 0},
        {"string id and int name",
         [](Document& d)
         {
             // An "_id" that is not an ObjectId is passed over, even if its text would be a valid
             // one, and so is a "name" that is not a string. The item keeps "_" and "old".
             d.add("_id", std::string("5f1a2b3c4d5e6f7081920a1b"));
             d.add("name", 3);
         },
         "_", "old", "", 0},
        {"null version", [](Document& d) { d.add("_version", Poco::MongoDB::NullValue()); }, "_",
         "old", "", 0},
        {"version link", [](Document& d) { d.addNewDocument("_version").add("id", versionId); },
         "_", "old", versionId, 0},
        {"version link without id",
         [](Document& d) { d.addNewDocument("_version").add("type", std::string("version")); }, "_",
         "old", "", 1},
        {"version id not a string", [](Document& d) { d.addNewDocument("_version").add("id", 1); },
         "_", "old", "", 2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Measurement item(nullptr, -1, "old", "");
        // Set before each read so that a leftover would show: in the cases that don't throw,
        // "stale" must be gone afterwards, even when the document has no "_version" key.
        item.setVersionId("stale");
        Document document;
        c.fill(document);
        if (c.throws == 1)
            EXPECT_THROW(item.fromMongoDB(document), Poco::NotFoundException);
        else if (c.throws == 2)
            EXPECT_THROW(item.fromMongoDB(document), Poco::BadCastException);
        else
        {
            item.fromMongoDB(document);
            EXPECT_EQ(item.currentId(), c.expectedId);
            EXPECT_EQ(item.name(), c.expectedName);
            EXPECT_EQ(item.versionId(), c.expectedVersion);
        }
    }
}

TEST(CollectionItemTest, RemapIdsReplacesOnlyMappedVersionIds)
{
    Measurement item(nullptr, -1, "", "");
    item.setVersionId("old");
    // Keys are the old ids. An id that is not among them stays as it is, so one map can be applied
    // to items it doesn't concern.
    item.remapIds({{"other", "x"}});
    EXPECT_EQ(item.versionId(), "old");
    item.remapIds({{"old", "new"}});
    EXPECT_EQ(item.versionId(), "new");
}

TEST(CollectionItemTest, ValidateRecordsAMissingVersionAndRefusesAnItemWithoutDatabase)
{
    Measurement orphan(nullptr, -1, "lonely", "");
    bool ok = true;
    EdcConnector::Status status;
    // With no database there is nowhere to look up the version or record a failure, so validate
    // returns false instead of only clearing ok.
    EXPECT_FALSE(orphan.validate("check", ok, status));
    EXPECT_FALSE(ok);
    EXPECT_EQ(status.getMessage(), "Internal error: Invalid database");

    Database database("study");
    auto item = Measurement::createBool(&database, "m", "");
    item->setVersionId(versionId);
    // The refused validation above left ok false; it is set again so that the next check shows
    // this call clearing it.
    ok = true;
    EdcConnector::Status second;
    EXPECT_TRUE(item->validate("check", ok, second));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(second.isError());
    EXPECT_EQ(second.getMessage(), "Failed to locate 'version." + versionId + "'");
    std::vector<std::shared_ptr<AuditEntry>> entries;
    database.forEachAuditEntry(
        [&](std::shared_ptr<AuditEntry>& e)
        {
            entries.push_back(e);
            return true;
        });
    // Only the record of the failure is in the audit list, since the item itself is a measurement.
    // The record takes its name from validate's first argument, repeats the status message and
    // links back to the item.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->name(), "check");
    EXPECT_EQ(entries[0]->description(), second.getMessage());
    EXPECT_EQ(entries[0]->linkType(), "measurement");
    EXPECT_EQ(entries[0]->linkId(), item->currentId());
}

}  // namespace
