#pragma once

namespace Mongo
{

// A scope in which every read of this thread's PooledClients goes to the primary, whatever read
// preference the URI gives: for the reads that decide what the service writes next (which
// versions a study lists, which ids are stored, what a write left), since a lagging secondary
// may not show the writes the primary already made. Outside such scopes reads follow the URI.
//
// A scope is made and destroyed on one thread; scopes nest.
//
// Example:
//
//     const Mongo::PrimaryReads fromPrimary;
//     const auto listed = client.find(database, "study", filter);
class PrimaryReads
{
public:
    PrimaryReads();
    ~PrimaryReads();

    PrimaryReads(const PrimaryReads&) = delete;
    PrimaryReads& operator=(const PrimaryReads&) = delete;

    // Whether a scope is open on this thread.
    static bool active();
};

}  // namespace Mongo
