/*
 * Checks which indexes the study collections get, when they are made and what happens when making
 * them fails. One test follows a version from storing to erasing and requires that no query on the
 * way runs without an index. The others call StudyIndexes directly: ensureEveryStudy over a server
 * that holds a study from before the indexes as well as databases that are no study, and ensure
 * for one database while createIndexes is made to fail. Results are read as index names from the
 * server and as captured warnings.
 */
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "datamodel/HeldStudyLock.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyIndexes.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/HeldLockForTest.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;

using Testing::HeldLockForTest;

class StudyIndexesTest : public Testing::MongoStandInTest
{
protected:
    MongoConnection connect() { return MongoConnection(host(), static_cast<int>(port())); }

    // Gives the names in the form indexNames() reports them, with " sparse" appended where it
    // applies, as in "name_1 sparse". The list starts with _id_, the index MongoDB makes by itself
    // for a collection.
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
    const HeldLockForTest held(db);
    ASSERT_TRUE(connection.storeNewVersion(*fixture.database, fixture.study, versionId,
                                           StudyFields::kept, StudyDocument::first,
                                           "CREATE (COPY) by 'designer'", held));
    for (const std::string& collection : Database::collectionOrder)
    {
        auto expected = expectedNames(collection);
        // The first study document was stored under the index that keeps it the only one.
        if (collection == StudyInfo::collectionName)
            expected.push_back("_one-study-document_1");
        EXPECT_EQ(indexNames(db, collection), expected) << collection;
    }

    // Discards what was recorded while storing, so that the check at the end covers only the
    // finding, unlisting and erasing below.
    standIn().takeUncoveredQueries();
    // Keeps what the import prints out of the test's output; the captured text is not looked at.
    testing::internal::CaptureStdout();
    Database loaded(db);
    auto version = StudyVersion::create(&loaded);
    EXPECT_TRUE(connection.importVersionByName(*version, "v1"));
    testing::internal::GetCapturedStdout();
    const auto named = connection.versionsNamed(db, "v1");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].id, versionId);
    ASSERT_TRUE(connection.unlistVersion(*fixture.study, versionId, held));
    // As a store cut short leaves it: unlisted, with its storing mark.
    Poco::MongoDB::Document filter;
    filter.add("_id", DataModel::toObjectId(versionId));
    Poco::MongoDB::Document mark;
    mark.addNewDocument("$set").add(StudyVersion::storingField, std::string("CREATE (COPY)"));
    ASSERT_TRUE(client().update(db, StudyVersion::collectionName, filter, mark).succeeded());
    // Another study's lock does not let it erase anything.
    EXPECT_THROW(connection.eraseUnfinishedVersion(db, versionId, HeldLockForTest("OTHER")),
                 Poco::IllegalStateException);
    // The lock of the right study passes where the one for "OTHER" was refused, with the version
    // in the same state.
    EXPECT_TRUE(connection.eraseUnfinishedVersion(db, versionId, held));
    EXPECT_EQ(standIn().takeUncoveredQueries(), std::vector<std::string>{});
}

TEST_F(StudyIndexesTest, AtStartEveryStoredStudyGetsItsIndexesAndNothingElseDoes)
{
    // The display name "Earlier Study" becomes the database name EARLIER_STUDY used below.
    auto earlier = Testing::buildFixtureStudy("Earlier Study");
    {
        auto lease = client();
        ASSERT_TRUE(earlier.database->store(lease));  // as an earlier release stored it
    }
    insert("OTHER", "things", withId(oid(1)));  // no study
    // A study has a collection named audit-log too, so this database shows that such a collection
    // alone does not make a study.
    insert("AUDIT", "audit-log", withId(oid(2)));
    // Indexes an operator made of the service's keys, one with other options, one under
    // another name: each stays as it is, and the collection's other indexes are made.
    client().createIndexes("EARLIER_STUDY", "version", {{{{"name", 1}}, false}});
    {
        // Sent as a raw command because the index needs a name of its own; the createIndexes call
        // above passes only keys and a flag.
        Poco::MongoDB::Document byMeasurements;
        Poco::MongoDB::Array::Ptr specs = new Poco::MongoDB::Array;
        Poco::MongoDB::Document& spec = specs->addNewDocument("0");
        spec.addNewDocument("key").add("_measurements.id", 1);
        spec.add("name", std::string("by_measurements"));
        // The command's name has to be the first field of the document, since MongoDB takes the
        // first field as the command to run.
        byMeasurements.add("createIndexes", std::string("widget")).add("indexes", specs);
        client().runCommand("EARLIER_STUDY", byMeasurements);
    }

    Testing::LogCapture log("DataModel.Cfg.StudyIndexes");
    auto lease = client();
    EXPECT_EQ(StudyIndexes::ensureEveryStudy(lease, [] { return false; }), 1u);
    // Indexes that existed before the pass come ahead of the ones it adds, so the order differs
    // from expectedNames() and both sides are sorted.
    const auto sorted = [](std::vector<std::string> names)
    {
        std::sort(names.begin(), names.end());
        return names;
    };
    // The operator's name_1 is not sparse and stays so: the expected entry "name_1 sparse" turns
    // into "name_1", and the rest of the list is unchanged.
    auto version = expectedNames("version");
    std::replace(version.begin(), version.end(), std::string("name_1 sparse"),
                 std::string("name_1"));
    EXPECT_EQ(sorted(indexNames("EARLIER_STUDY", "version")), sorted(version));
    auto widget = expectedNames("widget");
    std::replace(widget.begin(), widget.end(), std::string("_measurements.id_1 sparse"),
                 std::string("by_measurements"));
    EXPECT_EQ(sorted(indexNames("EARLIER_STUDY", "widget")), sorted(widget));
    // Nothing was made here beforehand, so the order is compared as well.
    EXPECT_EQ(indexNames("EARLIER_STUDY", "measurement"), expectedNames("measurement"));
    EXPECT_EQ(log.count("The index name_1 of 'EARLIER_STUDY.version' could not be made: "), 1u);
    EXPECT_EQ(log.count("The index _measurements.id_1 of 'EARLIER_STUDY.widget' could not be "
                        "made: MongoDB server error: Index already exists with a different name: "
                        "by_measurements"),
              1u);
    // The two warnings counted above are the only ones; the total rules out a third.
    EXPECT_EQ(log.count("could not be made"), 2u);
    EXPECT_EQ(indexNames("OTHER", "things"), std::vector<std::string>{"_id_"});
    EXPECT_EQ(indexNames("AUDIT", "audit-log"), std::vector<std::string>{"_id_"});
    // A callback that answers true stops the pass before any study is counted.
    EXPECT_EQ(StudyIndexes::ensureEveryStudy(lease, [] { return true; }), 0u);
}

TEST_F(StudyIndexesTest, AFailedCreateIndexesIsAWarningThatEndsThePass)
{
    const std::string db = "FAILING_STUDY";
    const std::string refused = "The indexes " + StudyIndexes::of("measurement").front().name();
    // A time limit that ran out, a connection lost: the next store tries again.
    const std::vector<std::function<void()>> faults{
        [&]
        {
            standIn().failCommand(
                "createIndexes",
                {.errmsg = "operation exceeded time limit", .code = 50, .writeError = false});
        },
        [&] { standIn().closeConnection("createIndexes", false); }};
    // Each fault hits one call only, so the rounds do not disturb each other and the run after the
    // loop meets none.
    for (const auto& fault : faults)
    {
        fault();
        Testing::LogCapture log("DataModel.Cfg.StudyIndexes");
        auto lease = client();
        EXPECT_NO_THROW(StudyIndexes::ensure(lease, db));
        EXPECT_EQ(log.count(refused), 1u);
        EXPECT_EQ(log.count("of '" + db + ".measurement' could not be made: "), 1u);
        EXPECT_EQ(log.count("The indexes of '" + db +
                            "' after 'measurement' are left to its next "
                            "import, copy or sync"),
                  1u);
        // MongoDB creates a missing collection along with its index, so an empty list shows that
        // the pass stopped at its first collection and did not go on to the later ones.
        EXPECT_EQ(client().listCollectionNames(db), std::vector<std::string>{});
    }
    // The same call without a fault makes up for everything the failed passes left out.
    auto lease = client();
    StudyIndexes::ensure(lease, db);
    for (const std::string& collection : Database::collectionOrder)
        EXPECT_EQ(indexNames(db, collection), expectedNames(collection)) << collection;
}

}  // namespace
