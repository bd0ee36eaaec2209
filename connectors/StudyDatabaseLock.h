#pragma once

#include <map>
#include <memory>
#include <string>

// Serializes, within the process, the commands that add or remove versions of one study
// database (import, copy, synchronization, removal): while one object for a database name
// lives, a second one for the same name waits in its constructor. Only this service writes the
// study databases, so this keeps a free-name check and the store that follows it together, and
// keeps a removal from dropping a database while a version is being added to it.
//
// The name is taken as given; callers pass the normalized database name. Held by one thread
// for one command, never copied; a thread must not hold two for the same name.
class StudyDatabaseLock
{
public:
    explicit StudyDatabaseLock(const std::string& databaseName);
    ~StudyDatabaseLock();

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
};
