#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datamodel/HeldStudyLock.h"
#include "mongo/WriteResult.h"

// The part of a study database's lock that holds across every service instance sharing the
// MongoDB: a lease document per study database, kept in a collection of its own outside the
// study databases (a removal drops the study database, never its lease). The document holds
// the owner (an id of the process and thread that took it), the epoch of this taking, a count
// of its renewals and the time its holder expects it to expire (for people reading it; no
// instance judges by it).
//
// Expiry is judged on one clock, the waiter's own: a lease document that a waiter sees
// unchanged for a whole lease time (by its monotonic clock, across the requests of the process)
// is one whose holder stopped renewing it, and is taken over; the instances' wall clocks need
// not agree. Taking it is a conditional write on what was read: an insert where no document is
// stored (a second insert of the same "_id" is refused), otherwise an update that requires the
// document as read. Either sets an epoch above the lease's and the study document's fence (see
// HeldStudyLock), and the taker then raises the fence of the study document to its epoch.
//
// While held, a thread of its own renews it every third of the lease time, with a client of the
// lease pool (Mongo::ClientPool::Purpose::leases), so that the renewal never waits for a client
// that the work it guards holds. A renewal that finds another owner, or no success for two
// thirds of the lease while they fail, makes the lease lost (isLost): its holder stops before
// its next commit point. The destructor stops the renewals and gives the lease up.
//
// Made and destroyed by the thread that holds the study database's in-process lock, never
// copied.
class StudyDatabaseLease
{
public:
    // Process-wide, set once at start-up before any request is served.
    struct Settings
    {
        // The MongoDB database of the lease documents, shared by every instance.
        std::string database = "AUDIT";
        // How long a lease lasts without renewal, in seconds (at least 1).
        int leaseSeconds = 30;
        // How long a request waits for a study that another request holds, in seconds.
        int waitSeconds = 10;
    };
    static void configure(const Settings& settings);
    static Settings settings();

    // The collection of the lease documents, "_id" the study database's name.
    static const std::string collectionName;

    // Takes the lease of the study database (normalized name) before deadline; throws
    // StudyBusyException when another owner holds it until then. MongoDB's failures throw as
    // PooledClient's do.
    StudyDatabaseLease(const std::string& host, int port, const std::string& studyDatabase,
                       std::chrono::steady_clock::time_point deadline);
    ~StudyDatabaseLease();

    StudyDatabaseLease(const StudyDatabaseLease&) = delete;
    StudyDatabaseLease& operator=(const StudyDatabaseLease&) = delete;

    // The epoch of this taking.
    Poco::Int64 epoch() const { return epoch_; }
    // Whether the lease is known lost: a renewal found another owner or none, or the renewals
    // failed (MongoDB away) with none succeeding for two thirds of the lease time (a waiter
    // takes it over after a whole one).
    bool isLost() const;

    // The refusal of a request that waited past the bound for the study database, or whose
    // lease was lost.
    static StudyBusyException busy(const std::string& studyDatabase);
    // The Retry-After value of that refusal, in seconds.
    static std::string retryAfter();

    // This process's and thread's id, as lease documents name their owner.
    static std::string ownerId();

private:
    // One attempt: true when the lease is this thread's now.
    bool tryTake();
    bool insertFresh();
    bool takeOver(const Poco::MongoDB::Document& stored);
    // Whether the stored document of another owner has been seen unchanged for a lease time.
    bool unchangedForALease(const Poco::MongoDB::Document& stored) const;
    // The epoch above the stored lease's and the study document's fence (read into fences_).
    Poco::Int64 nextEpoch(Poco::Int64 leaseEpoch);
    void raiseFence();
    // Gives the lease up and throws busy when its taking was not confirmed by a majority.
    void refuseUnconfirmed(const Mongo::WriteResult& taking);
    // The "_id" and fence epoch of each study document of the database.
    std::vector<Poco::MongoDB::Document::Ptr> studyFences() const;
    void renewWhileHeld();
    void renew();
    void giveUp();
    Poco::Timestamp expiry() const;

    Poco::Logger& logger_;
    std::string host_;
    unsigned int port_;
    std::string studyDatabase_;
    std::string owner_;
    Settings settings_;
    Poco::Int64 epoch_ = 0;
    // The study documents' ids and fences, as the last attempt to take the lease read them.
    std::vector<Poco::MongoDB::Document::Ptr> fences_;
    // The renewals sent, the renewer's alone.
    Poco::Int64 renewals_ = 0;

    // The monotonic time of the last renewal (or the taking) that succeeded, as ticks; whether
    // the renewals fail since; and whether a renewal found the lease taken.
    std::atomic<std::chrono::steady_clock::rep> renewedAt_{0};
    std::atomic<bool> failing_{false};
    std::atomic<bool> taken_{false};

    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread renewer_;
};
