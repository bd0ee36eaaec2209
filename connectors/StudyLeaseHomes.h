#pragma once

#include <string>
#include <vector>

namespace Mongo
{
class ClientLease;
}

// Finds the databases other than this instance's own that keep study leases: instances that
// share a MongoDB exclude each other from a study only when they keep its lease in one
// database (audit-log.database-name), and nothing in a lease kept elsewhere tells of it. A
// database that holds the lease collection is one some instance leased studies in (its lease
// documents go when they are given up, the collection stays).
class StudyLeaseHomes
{
public:
    // The databases but `ownHome` that hold the lease collection, in the server's order.
    // MongoDB's failures throw as ClientLease's do.
    static std::vector<std::string> others(Mongo::ClientLease& client, const std::string& ownHome);

    // Logs a warning on the "StudyLeaseHomes" logger for each of them, naming both databases
    // and the key that sets them.
    static void warnOfOthers(Mongo::ClientLease& client, const std::string& ownHome);
};
