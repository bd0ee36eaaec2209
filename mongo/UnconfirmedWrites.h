#pragma once

#include <cstddef>
#include <string>

namespace Mongo
{

// Writes that the primary applied without the confirmation their write concern asks for: the
// reply carried a writeConcernError (as when the members that the URI's "w" names do not
// confirm within its "wtimeoutMS"). Such a write counts as done everywhere: nothing is undone
// for it, since the primary stored it. PooledClient logs each one, naming its database and
// collection, and counts it in every scope open on its thread, so that a request can tell
// that its change is stored but not confirmed.
//
// A scope is made and destroyed on one thread, inner scopes before outer ones; it must not
// outlive the thread.
//
// Example:
//
//     Mongo::UnconfirmedWrites unconfirmed;
//     serve(request);
//     if (unconfirmed.count() > 0)
//         answer 500 "the change was stored, but its replication was not confirmed"
class UnconfirmedWrites
{
public:
    UnconfirmedWrites();
    ~UnconfirmedWrites();

    UnconfirmedWrites(const UnconfirmedWrites&) = delete;
    UnconfirmedWrites& operator=(const UnconfirmedWrites&) = delete;

    // The unconfirmed writes of this thread since this scope was opened.
    std::size_t count() const { return count_; }

    // Logs an error naming database and collection ("" for a command on the database) with
    // the server's message, and counts the write in every scope open on this thread.
    static void record(const std::string& database, const std::string& collection,
                       const std::string& message);

private:
    std::size_t count_ = 0;
};

}  // namespace Mongo
