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
    : HeldStudyLock(databaseName), name_(databaseName), entry_(acquire(databaseName))
{
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(StudyDatabaseLease::settings().waitSeconds);
    if (!entry_->mutex.try_lock_until(deadline))
    {
        release(name_);
        throw StudyDatabaseLease::busy(name_);
    }
    try
    {
        lease_ = std::make_unique<StudyDatabaseLease>(host, port, name_, deadline);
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
    lease_.reset();
    entry_->mutex.unlock();
    release(name_);
}

std::shared_ptr<StudyDatabaseLock::Entry> StudyDatabaseLock::acquire(const std::string& name)
{
    std::lock_guard<std::mutex> guard(tableMutex);
    auto& entry = table()[name];
    if (!entry)
        entry = std::make_shared<Entry>();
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
