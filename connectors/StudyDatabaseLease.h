#pragma once

#include <Poco/Exception.h>
#include <Poco/Logger.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// A study write that could not take its study's lock within the wait bound: the request is
// answered 503 with Retry-After, and nothing of it is written.
POCO_DECLARE_EXCEPTION(, StudyBusyException, Poco::Exception)

// The part of a study database's lock that holds across every service instance sharing the
// MongoDB: a lease document per study database, kept in a collection of its own outside the
// study databases (a removal drops the study database, never its lease). The document holds
// the owner, an id of the process and thread that took it, and the time its lease expires.
//
// Taking it is a conditional write on what was read: an insert where no document is stored
// (a second insert of the same "_id" is refused), otherwise an update that requires the owner
// and expiry as read, which is made only when the lease is free, expired (its holder died or
// stalled), or the thread's own. While held, a thread of its own renews it every third of the
// lease time; the destructor stops that and gives the lease up. The instances' clocks must agree
// to well within the lease time, since each compares the stored expiry with its own clock.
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
    // ClientLease's do.
    StudyDatabaseLease(const std::string& host, int port, const std::string& studyDatabase,
                       std::chrono::steady_clock::time_point deadline);
    ~StudyDatabaseLease();

    StudyDatabaseLease(const StudyDatabaseLease&) = delete;
    StudyDatabaseLease& operator=(const StudyDatabaseLease&) = delete;

    // The refusal of a request that waited past the bound for the study database.
    static StudyBusyException busy(const std::string& studyDatabase);
    // The Retry-After value of that refusal, in seconds.
    static std::string retryAfter();

    // This process's and thread's id, as lease documents name their owner.
    static std::string ownerId();

private:
    // One attempt: true when the lease is this thread's now.
    bool tryTake();
    bool insertFresh();
    bool takeOver(const std::string& owner, const Poco::Timestamp& expires);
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

    std::mutex stopMutex_;
    std::condition_variable stopped_;
    bool stop_ = false;
    std::thread renewer_;
};
