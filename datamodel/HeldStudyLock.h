#pragma once

#include <Poco/Exception.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/Types.h>

#include <cstddef>
#include <string>

// A study write that could not take its study's lock within the wait bound, or whose holder lost
// the lock's lease before its next commit point: the request is answered 503 with Retry-After,
// and nothing of it is listed.
POCO_DECLARE_EXCEPTION(, StudyBusyException, Poco::Exception)

namespace Mongo
{
class PooledClient;
}

namespace DataModel::Cfg
{

// Proof that the calling thread holds the write lock of one study database: a function that may
// run only under that lock takes a HeldStudyLock, so that the compiler keeps the rule. Only the
// lock itself makes one (connectors' StudyDatabaseLock is a HeldStudyLock), which a caller
// passes on for as long as it holds it; never copied.
//
// The lock is a lease, which a holder can lose while it still runs (a pause longer than the
// lease, a renewal that could not reach MongoDB): so it is also the holder's fencing token. Each
// taking of the lease has an epoch, greater than every one before it, and the study document
// names the epoch and holder of the newest taking (its fence). A commit point (listing or
// unlisting a version, the active version, a write of the study or a version document, an
// erasure, the drop) takes effect only where the fence still names this token; a holder that
// finds it gone stops with the refusal (StudyBusyException) and lists nothing.
class HeldStudyLock
{
public:
    HeldStudyLock(const HeldStudyLock&) = delete;
    HeldStudyLock& operator=(const HeldStudyLock&) = delete;

    // The study document's fields that name the newest taking of the lease.
    static constexpr const char* fenceEpochField = "_fence-epoch";
    static constexpr const char* fenceHolderField = "_fence-holder";

    // The database locked, as the lock was given it.
    const std::string& lockedDatabase() const { return lockedDatabase_; }
    // Throws Poco::IllegalStateException when the lock held is another database's than
    // databaseName (both compared in their normalized form).
    void assertHeldFor(const std::string& databaseName) const;

    // This taking's epoch and holder, as the fence names them while it is the newest.
    Poco::Int64 epoch() const { return epoch_; }
    const std::string& holder() const { return holder_; }

    // Throws the refusal when this holder knows its lease lost: its renewal found another
    // owner, or could not renew for long enough that a waiter may have taken it over. Reads
    // nothing: it is checked before every commit point, which the fence then decides.
    virtual void confirmHeld() const = 0;
    // The refusal of a request whose holder lost the lease (503, the busy text).
    virtual StudyBusyException lost() const = 0;

    // Adds to filter the condition that the study document's fence names this token: the
    // filter of every commit point's update of the study document.
    Poco::MongoDB::Document& fenced(Poco::MongoDB::Document& filter) const;
    // Throws the refusal unless this holder is current: its lease not known lost
    // (confirmHeld), and every study document of the locked database naming this token in its
    // fence (none stored: the lease alone decides). The check right before each step that no
    // single conditional update can fence: a deletion, the drop, a write of another document.
    // Answers how many study documents are stored (each naming this token).
    std::size_t confirmFence(Mongo::PooledClient& client) const;

protected:
    explicit HeldStudyLock(const std::string& databaseName) : lockedDatabase_(databaseName) {}
    ~HeldStudyLock() = default;

    void setToken(Poco::Int64 epoch, const std::string& holder)
    {
        epoch_ = epoch;
        holder_ = holder;
    }

private:
    std::string lockedDatabase_;
    Poco::Int64 epoch_ = 0;
    std::string holder_;
};

}  // namespace DataModel::Cfg
