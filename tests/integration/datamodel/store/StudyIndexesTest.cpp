#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datamodel/HeldStudyLock.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyIndexes.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;

// The study's lock as the erasure asks for it, without the lease a service instance takes.
struct HeldForTest : HeldStudyLock
{
    explicit HeldForTest(const std::string& database) : HeldStudyLock(database) {}
};

class StudyIndexesTest : public Testing::MongoStandInTest
{
protected:
    MongoConnection connect() { return MongoConnection(host(), static_cast<int>(port())); }

    static std::vector<std::string> expectedNames(const std::string& collection)
    {
        std::vector<std::string> names{"_id_"};
        for (const auto& index : StudyIndexes::of(collection))
            names.push_back(index.name() + (index.sparse ? " sparse" : ""));
        return names;
    }
};

TEST_F(StudyIndexesTest, AStoredVersionIsFoundAndErasedThroughIndexesOnly)
{
    auto fixture = Testing::buildFixtureStudy();
    const std::string db = fixture.database->name();
    const std::string versionId = fixture.version->currentId();
    auto connection = connect();
    ASSERT_TRUE(connection.storeNewVersion(*fixture.database, fixture.study, versionId,
                                           StudyFields::kept, "CREATE (COPY) by 'designer'"));
    for (const std::string& collection : Database::collectionOrder)
        EXPECT_EQ(indexNames(db, collection), expectedNames(collection)) << collection;

    standIn().takeUncoveredQueries();
    testing::internal::CaptureStdout();
    Database loaded(db);
    auto version = StudyVersion::create(&loaded);
    EXPECT_TRUE(connection.importVersionByName(*version, "v1"));
    testing::internal::GetCapturedStdout();
    const auto named = connection.versionsNamed(db, "v1");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].id, versionId);
    ASSERT_TRUE(connection.unlistVersion(*fixture.study, versionId));
    // As a store cut short leaves it: unlisted, with its storing mark.
    Poco::MongoDB::Document filter;
    filter.add("_id", DataModel::toObjectId(versionId));
    Poco::MongoDB::Document mark;
    mark.addNewDocument("$set").add(StudyVersion::storingField, std::string("CREATE (COPY)"));
    ASSERT_TRUE(client().update(db, StudyVersion::collectionName, filter, mark).succeeded());
    // Another study's lock does not let it erase anything.
    EXPECT_THROW(connection.eraseUnfinishedVersion(db, versionId, HeldForTest("OTHER")),
                 Poco::IllegalStateException);
    EXPECT_TRUE(connection.eraseUnfinishedVersion(db, versionId, HeldForTest(db)));
    EXPECT_EQ(standIn().takeUncoveredQueries(), std::vector<std::string>{});
}

TEST_F(StudyIndexesTest, AtStartEveryStoredStudyGetsItsIndexesAndNothingElseDoes)
{
    auto earlier = Testing::buildFixtureStudy("Earlier Study");
    {
        auto lease = client();
        ASSERT_TRUE(earlier.database->store(lease));  // as an earlier release stored it
    }
    insert("OTHER", "things", withId(oid(1)));  // no study
    insert("AUDIT", "audit-log", withId(oid(2)));
    // An index an operator made of one of the keys, with other options: that collection keeps
    // what it has, the others get theirs.
    client().createIndexes("EARLIER_STUDY", "version", {{{{"name", 1}}, false}});

    Testing::LogCapture log("DataModel.Cfg.StudyIndexes");
    auto lease = client();
    EXPECT_EQ(StudyIndexes::ensureEveryStudy(lease, [] { return false; }), 1u);
    EXPECT_EQ(indexNames("EARLIER_STUDY", "widget"), expectedNames("widget"));
    EXPECT_EQ(indexNames("EARLIER_STUDY", "version"), (std::vector<std::string>{"_id_", "name_1"}));
    EXPECT_EQ(log.count("The indexes of 'EARLIER_STUDY.version' could not be made"), 1u);
    EXPECT_EQ(indexNames("OTHER", "things"), std::vector<std::string>{"_id_"});
    EXPECT_EQ(indexNames("AUDIT", "audit-log"), std::vector<std::string>{"_id_"});
    EXPECT_EQ(StudyIndexes::ensureEveryStudy(lease, [] { return true; }), 0u);
}

}  // namespace
