// The fence of the study's lock at the data model's commit points: a holder whose epoch is no
// longer the study document's changes nothing that counts, one whose epoch is passes.

#include <Poco/MongoDB/Document.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "datamodel/HeldStudyLock.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "tests/support/FixtureStudy.h"
#include "tests/support/HeldLockForTest.h"
#include "tests/support/MongoStandIn.h"

namespace
{

using namespace DataModel::Cfg;
using Poco::MongoDB::Document;
using Testing::HeldLockForTest;

// Plays two holders of one study's lock against each other. The tests change the study through
// connect() and judge the outcome by listed() and versionStored(), which read from the server
// rather than from the items in memory.
class StudyFenceTest : public Testing::MongoStandInTest
{
protected:
    MongoConnection connect() { return MongoConnection(host(), static_cast<int>(port())); }

    // The fixture's study stored with its first version under epoch 1, then the fence raised
    // by a newer taking (epoch 2 of another holder), as a takeover does.
    void storeAndTakeOver()
    {
        // A failed ASSERT leaves only this helper, not the test that called it; the test would run
        // on and fail at its later checks.
        ASSERT_TRUE(connect().storeNewVersion(*first.database, first.study, firstVersion(),
                                              StudyFields::kept, StudyDocument::first,
                                              "CREATE (IMPORT)", stale));
        Document update;
        // The cast stores the epoch as a 64-bit integer; a plain 2 would go into the document as a
        // 32-bit one.
        update.addNewDocument("$set")
            .add(HeldStudyLock::fenceEpochField, static_cast<Poco::Int64>(2))
            .add(HeldStudyLock::fenceHolderField, std::string("newer"));
        // The empty filter is enough because the database holds a single study document; the
        // matched count of 1 confirms that the fence was raised.
        ASSERT_EQ(client().update(db(), StudyInfo::collectionName, Document(), update).matched, 1);
    }

    std::string db() const { return first.database->name(); }
    std::string firstVersion() const { return first.version->currentId(); }

    std::vector<std::string> listed()
    {
        // A fresh database and study item are filled on each call, so the ids come from the stored
        // document. The "(none)" entry keeps a missing study document apart from a study that
        // lists no versions.
        Database read(db());
        auto study = StudyInfo::create(&read);
        return connect().loadSingleItem(*study) == 1 ? study->versionIds()
                                                     : std::vector<std::string>{"(none)"};
    }

    bool versionStored(const std::string& id)
    {
        // Looks at the version's own document, whether or not the study lists it.
        return stored(db(), StudyVersion::collectionName, id) != nullptr;
    }

    void markUnfinished(const std::string& id)
    {
        // Puts the storing mark on a version that was stored whole, so that a test reaches the
        // unfinished state without having to interrupt a store.
        Document filter;
        filter.add("_id", DataModel::toObjectId(id));
        Document mark;
        mark.addNewDocument("$set").add(StudyVersion::storingField, std::string("CREATE (COPY)"));
        ASSERT_TRUE(client().update(db(), StudyVersion::collectionName, filter, mark).succeeded());
    }

    // Must stay declared before the two locks, since members are initialised in this order and
    // both locks take their database name from it.
    Testing::FixtureStudy first = Testing::buildFixtureStudy();
    const HeldLockForTest stale{first.database->name(), 1, "older"};
    const HeldLockForTest current{first.database->name(), 2, "newer"};
};

TEST_F(StudyFenceTest, EachCommitPointOfAStaleEpochIsRefusedAndTheCurrentOnesPass)
{
    storeAndTakeOver();
    // Built under the same default name, so it goes to the same database, but with a version id of
    // its own.
    auto second = Testing::buildFixtureStudy();
    // The second version belongs to the stored study.
    ASSERT_EQ(connect().loadSingleItem(*second.study), 1u);
    const std::string secondVersion = second.version->currentId();
    // Both locks go through the same call with the same items, so the lock alone makes the
    // difference between refusal and success.
    const auto storeSecond = [&](const HeldStudyLock& held)
    {
        return connect().storeNewVersion(*second.database, second.study, secondVersion,
                                         StudyFields::kept, StudyDocument::stored, "CREATE (COPY)",
                                         held);
    };
    EXPECT_THROW(storeSecond(stale), StudyBusyException);
    EXPECT_FALSE(versionStored(secondVersion));  // what it stored is erased again
    EXPECT_EQ(listed(), std::vector<std::string>{firstVersion()});

    // The stale holder may not take a version off the list either, so the list read next is still
    // complete.
    EXPECT_THROW(connect().unlistVersion(*first.study, firstVersion(), stale), StudyBusyException);
    EXPECT_EQ(listed(), std::vector<std::string>{firstVersion()});

    ASSERT_TRUE(storeSecond(current));
    EXPECT_EQ(listed(), (std::vector<std::string>{firstVersion(), secondVersion}));
    // Unlisting leaves the version's document in place. With the mark added, the version looks
    // like one whose store was cut short, which the erasing calls below work on.
    ASSERT_TRUE(connect().unlistVersion(*second.study, secondVersion, current));
    markUnfinished(secondVersion);
    EXPECT_THROW(connect().eraseUnfinishedVersion(db(), secondVersion, stale), StudyBusyException);
    EXPECT_THROW(connect().eraseStoredVersion(*second.database, stale), StudyBusyException);
    EXPECT_TRUE(versionStored(secondVersion));
    // The call refused two steps earlier passes with the current lock, so the refusal came from
    // the epoch and not from the state of the version.
    EXPECT_TRUE(connect().eraseUnfinishedVersion(db(), secondVersion, current));
    EXPECT_FALSE(versionStored(secondVersion));

    EXPECT_THROW(connect().dropDatabase(db(), stale), StudyBusyException);
    EXPECT_TRUE(connect().hasDatabase(db()));
    EXPECT_TRUE(connect().dropDatabase(db(), current));
    EXPECT_FALSE(connect().hasDatabase(db()));
}

TEST_F(StudyFenceTest, AHolderThatKnowsItsLeaseLostStoresNothing)
{
    storeAndTakeOver();
    // Epoch 2 and "newer" are what the study document carries after the takeover, so the stored
    // fence would let this lock pass. Only knownLost can cause the refusals below.
    HeldLockForTest lost(db(), 2, "newer");
    lost.knownLost = true;
    EXPECT_THROW(connect().unlistVersion(*first.study, firstVersion(), lost), StudyBusyException);
    EXPECT_THROW(connect().dropDatabase(db(), lost), StudyBusyException);
    EXPECT_EQ(listed(), std::vector<std::string>{firstVersion()});
}

TEST_F(StudyFenceTest, TheFirstStudyDocumentIsStoredOnceAndARemovedStudyIsNotMadeAgain)
{
    // No takeover happens in this test, so the lock named stale is a valid one here, with epoch 1.
    ASSERT_TRUE(connect().storeNewVersion(*first.database, first.study, firstVersion(),
                                          StudyFields::kept, StudyDocument::first,
                                          "CREATE (IMPORT)", stale));
    // Two holders of one epoch (the lease document was lost in between): the one whose first
    // study document came second stores nothing.
    auto rival = Testing::buildFixtureStudy();
    // The epoch equals that of the first holder and only the holder's name differs, so comparing
    // epochs alone could not tell the two apart.
    const HeldLockForTest sameEpoch(db(), 1, "rival");
    EXPECT_THROW(connect().storeNewVersion(*rival.database, rival.study, rival.version->currentId(),
                                           StudyFields::kept, StudyDocument::first,
                                           "CREATE (IMPORT)", sameEpoch),
                 StudyBusyException);
    EXPECT_EQ(all(db(), StudyInfo::collectionName).size(), 1u);
    EXPECT_FALSE(versionStored(rival.version->currentId()));
    EXPECT_EQ(listed(), std::vector<std::string>{firstVersion()});

    // A study removed while a holder stored a version of it stays removed.
    ASSERT_TRUE(connect().dropDatabase(db(), stale));
    auto late = Testing::buildFixtureStudy();
    // The drop took the study document away, yet the call still says StudyDocument::stored.
    // MongoDB creates a database with the first write to it, so a refusal that left anything
    // behind would bring the removed study back.
    EXPECT_THROW(
        connect().storeNewVersion(*late.database, late.study, late.version->currentId(),
                                  StudyFields::kept, StudyDocument::stored, "CREATE (COPY)", stale),
        StudyBusyException);
    EXPECT_FALSE(connect().hasDatabase(db()));
}

}  // namespace
