#pragma once

#include <string>

namespace DataModel::Cfg
{

// Proof that the calling thread holds the write lock of one study database: a function that may
// run only under that lock takes a HeldStudyLock, so that the compiler keeps the rule. Only the
// lock itself makes one (connectors' StudyDatabaseLock is a HeldStudyLock), which a caller
// passes on for as long as it holds it; never copied.
class HeldStudyLock
{
public:
    HeldStudyLock(const HeldStudyLock&) = delete;
    HeldStudyLock& operator=(const HeldStudyLock&) = delete;

    // The database locked, as the lock was given it.
    const std::string& lockedDatabase() const { return lockedDatabase_; }
    // Throws Poco::IllegalStateException when the lock held is another database's than
    // databaseName (both compared in their normalized form).
    void assertHeldFor(const std::string& databaseName) const;

protected:
    explicit HeldStudyLock(const std::string& databaseName) : lockedDatabase_(databaseName) {}
    ~HeldStudyLock() = default;

private:
    std::string lockedDatabase_;
};

}  // namespace DataModel::Cfg
