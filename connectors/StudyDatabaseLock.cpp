#include "connectors/StudyDatabaseLock.h"

#include <mutex>

struct StudyDatabaseLock::Entry
{
    std::mutex mutex;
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

StudyDatabaseLock::StudyDatabaseLock(const std::string& databaseName)
    : name_(databaseName), entry_(acquire(databaseName))
{
    entry_->mutex.lock();
}

StudyDatabaseLock::~StudyDatabaseLock()
{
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
