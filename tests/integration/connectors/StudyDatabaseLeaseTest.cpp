// The study lease against the MongoDB stand-in: what another owner's lease document makes a
// taker do (wait and give up, or take an expired one over), and what a held lease keeps there.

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

TEST_F(StudyDatabaseLeaseTest, AnExpiredLeaseIsTakenOverAndRenewedWhileHeld)
{
    storeForeignLease(-1);
    Testing::LogCapture log("StudyDatabaseLease");
    StudyDatabaseLease::Settings settings;
    settings.leaseSeconds = 1;
    StudyDatabaseLease::configure(settings);
    {
        const StudyDatabaseLease lease(host(), port(), kStudy, now());
        EXPECT_EQ(ownerOfLease(), StudyDatabaseLease::ownerId());
        const auto firstExpiry = leases().at(0)->get<Poco::Timestamp>("expires");
        // Renewed every third of the lease: wait for the renewal, not for a time.
        const auto deadline = now() + std::chrono::seconds(60);
        while (leases().at(0)->get<Poco::Timestamp>("expires") == firstExpiry && now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_GT(leases().at(0)->get<Poco::Timestamp>("expires"), firstExpiry);
    }
    EXPECT_TRUE(leases().empty());
    ASSERT_EQ(log.texts(Poco::Message::PRIO_WARNING).size(), 1u);
    EXPECT_EQ(log.texts(Poco::Message::PRIO_WARNING)[0].rfind(
                  "Took over the lease of '" + kStudy + "' from '" + kOtherOwner + "'", 0),
              0u);
}

}  // namespace
