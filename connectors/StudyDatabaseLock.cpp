/*
 * Excludes other holders of a study database name in two stages: a timed mutex shared by this
 * process's threads, then the lease that other instances respect. Construction counts itself as a
 * user of the name's entry, locks its mutex and takes the lease; destruction undoes this in
 * reverse. A constructor that throws runs no destructor, so its failure paths undo their own
 * steps.
 */
#include "connectors/StudyDatabaseLock.h"

#include <chrono>
#include <mutex>

#include "connectors/StudyDatabaseLease.h"

struct StudyDatabaseLock::Entry
{
    std::timed_mutex mutex;
    unsigned users = 0;
};

namespace
{
// Guards the table of entries and their user counts, not the entries' own mutexes.
std::mutex tableMutex;
}  // namespace

std::map<std::string, std::shared_ptr<StudyDatabaseLock::Entry>>& StudyDatabaseLock::table()
{
    static std::map<std::string, std::shared_ptr<Entry>> entries;
    return entries;
}

StudyDatabaseLock::StudyDatabaseLock(const std::string& databaseName, const std::string& host,
                                     int port)
    : StudyDatabaseLock(databaseName, host, port,
                        std::chrono::seconds(StudyDatabaseLease::settings().waitSeconds))
{
}

StudyDatabaseLock::StudyDatabaseLock(const std::string& databaseName, const std::string& host,
                                     int port, std::chrono::milliseconds wait)
    : HeldStudyLock(databaseName), name_(databaseName), entry_(acquire(databaseName))
{
    // One deadline bounds both waits: of 10 seconds, 4 spent on the mutex leave 6 for the lease.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!entry_->mutex.try_lock_until(deadline))
    {
        // The mutex was not obtained, so only the user count is given back.
        release(name_);
        throw StudyDatabaseLease::busy(name_);
    }
    try
    {
        lease_ = std::make_unique<StudyDatabaseLease>(host, port, name_, deadline);
        setToken(lease_->epoch(), StudyDatabaseLease::ownerId());
    }
    catch (...)
    {
        entry_->mutex.unlock();
        release(name_);
        throw;
    }
}

StudyDatabaseLock::~StudyDatabaseLock()
{
    // The lease goes while the mutex still keeps this process's other threads out; unlocked
    // earlier, the next one would meet a lease not yet given up.
    lease_.reset();
    entry_->mutex.unlock();
    release(name_);
}

void StudyDatabaseLock::confirmHeld() const
{
    if (lease_->isLost())
        throw lost();
}

StudyBusyException StudyDatabaseLock::lost() const
{
    return StudyDatabaseLease::busy(name_);
}

std::shared_ptr<StudyDatabaseLock::Entry> StudyDatabaseLock::acquire(const std::string& name)
{
    std::lock_guard<std::mutex> guard(tableMutex);
    auto& entry = table()[name];
    if (!entry)
        entry = std::make_shared<Entry>();
    // Counted before the caller waits on the mutex, so that another user's release cannot erase
    // the entry and leave two mutexes for one name.
    ++entry->users;
    return entry;
}

void StudyDatabaseLock::release(const std::string& name)
{
    std::lock_guard<std::mutex> guard(tableMutex);
    auto& entries = table();
    const auto found = entries.find(name);
    if (found != entries.end() && --found->second->users == 0)
        entries.erase(found);
}
