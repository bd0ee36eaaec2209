#pragma once

#include <Poco/Logger.h>

#include <atomic>
#include <string>
#include <thread>

namespace Mongo
{
class PooledClient;
}

// Gives every study database the MongoDB server holds its indexes
// (DataModel::Cfg::StudyIndexes::ensure) once at start, on a thread of its own, so that the
// start never waits on MongoDB and a study stored by an earlier release is served through
// indexes without waiting for its next import, copy or sync. Each study is done under its
// lock (StudyDatabaseLock, lease included), and only while it holds a study document that names
// the lock in its fence, checked before each collection: a study removed meanwhile is never
// made again. A study that is busy is left to its next import, copy or sync. The
// destructor asks the thread to stop after the database it is at and waits for it. A failure
// (MongoDB away) is logged as a warning; each study's next import, copy or sync makes its
// indexes then.
// After the indexes the same thread warns of study leases kept in another database than this
// instance's (StudyLeaseHomes), the sign of instances that do not exclude each other.
class StartupIndexes
{
public:
    // host and port as "db.server-url" and "db.server-port" give them.
    StartupIndexes(const std::string& host, unsigned int port);
    ~StartupIndexes();

    StartupIndexes(const StartupIndexes&) = delete;
    StartupIndexes& operator=(const StartupIndexes&) = delete;

private:
    void run();
    // One study under its lock; false when it was busy or is no study any longer.
    bool ensureLocked(Mongo::PooledClient& client, const std::string& database);

    Poco::Logger& logger_;
    std::string host_;
    unsigned int port_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
