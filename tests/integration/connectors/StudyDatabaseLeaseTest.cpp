// The study lease against the MongoDB stand-in: what another owner's lease document makes a
// taker do (wait and give up, or take one over that stays unchanged for a lease time), the
// epochs of its takings, and what a held lease keeps there.

#include <Poco/MongoDB/Document.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "connectors/StudyDatabaseLease.h"
#include "connectors/StudyDatabaseLock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MongoStandIn.h"

namespace
{
using Poco::MongoDB::Document;

const std::string kStudy = "PRO_LEASE";
const std::string kOtherOwner = "elsewhere/4242/0000abcd/1";

class StudyDatabaseLeaseTest : public Testing::MongoStandInTest
{
public:
    void SetUp() override
    {
        MongoStandInTest::SetUp();
        StudyDatabaseLease::Settings settings;
        settings.leaseSeconds = 30;
        settings.waitSeconds = 0;
        StudyDatabaseLease::configure(settings);
    }
    void TearDown() override { StudyDatabaseLease::configure(StudyDatabaseLease::Settings()); }

    static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

    // Another instance's lease of the study, expiring secondsLeft from now (negative: expired).
    static void storeForeignLease(int secondsLeft)
    {
        Document::Ptr lease(new Document);
        lease->add("_id", kStudy)
            .add("owner", kOtherOwner)
            .add("expires", Poco::Timestamp() + Poco::Timestamp::TimeDiff(secondsLeft) *
                                                    Poco::Timestamp::resolution());
        insert("AUDIT", StudyDatabaseLease::collectionName, lease);
    }

    static std::vector<Document::Ptr> leases()
    {
        return all("AUDIT", StudyDatabaseLease::collectionName);
    }

    static std::string ownerOfLease()
    {
        const auto stored = leases();
        return stored.size() == 1 ? stored[0]->get<std::string>("owner") : "";
    }
};

TEST_F(StudyDatabaseLeaseTest, AHeldLeaseNamesItsOwnerAndGoesWithIt)
{
    {
        const StudyDatabaseLock lock(kStudy, host(), static_cast<int>(port()));
        EXPECT_EQ(ownerOfLease(), StudyDatabaseLease::ownerId());
        // Another thread is another owner: its attempt finds the lease held and gives up at
        // its deadline.
        auto other = std::async(std::launch::async,
                                [&]
                                {
                                    EXPECT_NE(StudyDatabaseLease::ownerId(), ownerOfLease());
                                    EXPECT_THROW(StudyDatabaseLease(host(), port(), kStudy, now()),
                                                 StudyBusyException);
                                });
        other.get();
        EXPECT_EQ(ownerOfLease(), StudyDatabaseLease::ownerId());
    }
    EXPECT_TRUE(leases().empty());
}

TEST_F(StudyDatabaseLeaseTest, ALiveLeaseOfAnotherInstanceIsWaitedForAndThenRefused)
{
    storeForeignLease(30);
    try
    {
        const StudyDatabaseLock lock(kStudy, host(), static_cast<int>(port()));
        FAIL() << "taken";
    }
    catch (const StudyBusyException& busy)
    {
        EXPECT_EQ(busy.message(), "the study '" + kStudy +
                                      "' is being changed by another request; try again in 1 s");
    }
    EXPECT_EQ(ownerOfLease(), kOtherOwner);
    // The in-process lock was let go with the refusal.
    client().remove("AUDIT", StudyDatabaseLease::collectionName, Document());
    EXPECT_NO_THROW(StudyDatabaseLock(kStudy, host(), static_cast<int>(port())));
}

TEST_F(StudyDatabaseLeaseTest, ALeaseUnchangedForALeaseTimeIsTakenOverWhateverClockWroteIt)
{
    // Its expiry as written by a clock far behind, or far ahead: only the waiter's own clock
    // over the unchanged document counts.
    for (const int secondsLeft : {-45, 45})
    {
        client().remove("AUDIT", StudyDatabaseLease::collectionName, Document());
        storeForeignLease(secondsLeft);
        Testing::LogCapture log("StudyDatabaseLease");
        StudyDatabaseLease::Settings settings;
        settings.leaseSeconds = 1;
        StudyDatabaseLease::configure(settings);
        const auto asked = now();
        {
            const StudyDatabaseLease lease(host(), port(), kStudy,
                                           now() + std::chrono::seconds(60));
            EXPECT_GE(now() - asked, std::chrono::seconds(1)) << secondsLeft;
            EXPECT_EQ(ownerOfLease(), StudyDatabaseLease::ownerId());
            const auto renewals = [] { return leases().at(0)->get<Poco::Int64>("renewals"); };
            // Renewed every third of the lease: wait for the renewal, not for a time.
            const auto deadline = now() + std::chrono::seconds(60);
            while (renewals() == 0 && now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_GT(renewals(), 0);
            EXPECT_FALSE(lease.isLost());
        }
        EXPECT_TRUE(leases().empty());
        ASSERT_EQ(log.texts(Poco::Message::PRIO_WARNING).size(), 1u);
        EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING)[0].rfind(
                      "Took over the lease of '" + kStudy + "' from '" + kOtherOwner + "'", 0),
                  0u);
    }
}

TEST_F(StudyDatabaseLeaseTest, EachTakingHasANewerEpochAlsoWhenTheLeaseDocumentWasLost)
{
    // The study document's fence names the newest taking; a lease document lost (a rollback)
    // does not make an epoch repeat.
    Document::Ptr study(new Document);
    study->add("_id", std::string("s")).add("name", std::string("P"));
    insert(kStudy, "study", study);
    Poco::Int64 before = 0;
    for (int round = 0; round < 3; ++round)
    {
        const StudyDatabaseLock lock(kStudy, host(), static_cast<int>(port()));
        EXPECT_GT(lock.epoch(), before);
        before = lock.epoch();
        const auto fence = all(kStudy, "study").at(0);
        EXPECT_EQ(fence->get<Poco::Int64>(DataModel::Cfg::HeldStudyLock::fenceEpochField),
                  lock.epoch());
        EXPECT_EQ(fence->get<std::string>(DataModel::Cfg::HeldStudyLock::fenceHolderField),
                  StudyDatabaseLease::ownerId());
        EXPECT_NO_THROW(lock.confirmHeld());
        if (round == 1)
            client().remove("AUDIT", StudyDatabaseLease::collectionName, Document());
    }
}

TEST_F(StudyDatabaseLeaseTest, AHolderWhoseLeaseWasTakenOverKnowsItLost)
{
    StudyDatabaseLease::Settings settings;
    settings.leaseSeconds = 1;
    StudyDatabaseLease::configure(settings);
    Testing::LogCapture log("StudyDatabaseLease");
    const StudyDatabaseLock lock(kStudy, host(), static_cast<int>(port()));
    // Another instance takes it over, as after a pause of this one longer than the lease.
    Document update;
    update.addNewDocument("$set").add("owner", kOtherOwner);
    ASSERT_EQ(
        client().update("AUDIT", StudyDatabaseLease::collectionName, Document(), update).matched,
        1);
    const auto deadline = now() + std::chrono::seconds(60);
    while (log.count("The lease of '" + kStudy + "' was lost") == 0 && now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_THROW(lock.confirmHeld(), StudyBusyException);
}

TEST_F(StudyDatabaseLeaseTest, ATakingThatAMajorityDidNotConfirmIsNoLease)
{
    // It may be rolled back: the request is refused as busy, and the lease given up again.
    Testing::LogCapture log("StudyDatabaseLease");
    standIn().writeConcernError("insert");
    EXPECT_THROW(StudyDatabaseLock(kStudy, host(), static_cast<int>(port())), StudyBusyException);
    EXPECT_TRUE(leases().empty());
    EXPECT_EQ(
        log.count("The lease of '" + kStudy + "' was taken without the confirmation of a majority"),
        1u);
    EXPECT_NO_THROW(StudyDatabaseLock(kStudy, host(), static_cast<int>(port())));
}

}  // namespace
