#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "datamodel/HeldStudyLock.h"
#include "mongo/MajorityWrites.h"
#include "mongo/PrimaryReads.h"

class StudyDatabaseLease;

// Serializes the writes to one study database (the version commands: import, copy,
// synchronization, removal; and every JSON:API write), within the process and across every
// service instance that shares the MongoDB: while one object for a database name lives, a
// second one for the same name, in this process or another, waits in its constructor. In the
// process a mutex per name keeps the threads one after the other; behind it the
// StudyDatabaseLease keeps the instances so. This keeps a free-name check and the store that
// follows it together, and keeps a removal from dropping a database while a version is being
// added to it.
//
// The wait is bounded (StudyDatabaseLease::Settings::waitSeconds, for both parts together): past
// it the constructor throws StudyBusyException, and the request is answered 503 with nothing
// written. MongoDB's failures throw as PooledClient's do. While it is held, the thread's
// MongoDB reads go to the primary (Mongo::PrimaryReads): what is read under the lock
// decides what is written; and its writes ask for write concern majority (Mongo::MajorityWrites),
// so that neither the lease nor a commit point is rolled back once acknowledged.
//
// The name is taken as given; callers pass the normalized database name. Held by one thread
// for one command, never copied; a thread must not hold two for the same name. While it lives it
// is the HeldStudyLock that the functions running only under the lock take, its token the
// lease's epoch and owner.
class StudyDatabaseLock final : public DataModel::Cfg::HeldStudyLock
{
public:
    // host and port: the MongoDB of the study databases and of their leases.
    StudyDatabaseLock(const std::string& databaseName, const std::string& host, int port);
    // The same with a wait bound of its own (zero: one attempt), for work that leaves a busy
    // study for later instead of waiting for it.
    StudyDatabaseLock(const std::string& databaseName, const std::string& host, int port,
                      std::chrono::milliseconds wait);
    ~StudyDatabaseLock();

    void confirmHeld() const override;
    StudyBusyException lost() const override;

    StudyDatabaseLock(const StudyDatabaseLock&) = delete;
    StudyDatabaseLock& operator=(const StudyDatabaseLock&) = delete;

private:
    // One mutex per name in use; an entry goes with its last user, so that names taken from
    // requests do not pile up.
    struct Entry;
    static std::map<std::string, std::shared_ptr<Entry>>& table();
    static std::shared_ptr<Entry> acquire(const std::string& name);
    static void release(const std::string& name);

    std::string name_;
    std::shared_ptr<Entry> entry_;
    const Mongo::PrimaryReads fromPrimary_;
    // The lease's writes and every write made under it are confirmed by a majority.
    const Mongo::MajorityWrites durable_;
    std::unique_ptr<StudyDatabaseLease> lease_;
};
