#pragma once

#include <string>
#include <vector>

namespace Mongo
{
class PooledClient;
}

// Finds the databases other than this instance's own that keep study leases: instances that
// share a MongoDB exclude each other from a study only when they keep its lease in one
// database (audit-log.database-name), and nothing in a lease kept elsewhere tells of it. A
// database that holds the lease collection is one some instance leased studies in (its lease
// documents go when they are given up, the collection stays). Checked once at start: an
// instance that found another such database writes no study until it is started again.
class StudyLeaseHomes
{
public:
    // The databases but `ownHome` that hold the lease collection, in the server's order.
    // MongoDB's failures throw as PooledClient's do.
    static std::vector<std::string> others(Mongo::PooledClient& client, const std::string& ownHome);

    // Logs a warning on the "StudyLeaseHomes" logger for each of them, naming both databases
    // and the key that sets them, and keeps them for requireNoOther.
    static void warnOfOthers(Mongo::PooledClient& client, const std::string& ownHome);

    // Throws StudyBusyException naming `ownHome`, the first other database warnOfOthers found
    // and the key, while there is one: this instance then writes no study, since its lease
    // would exclude no instance that leases elsewhere. Sends no command.
    static void requireNoOther(const std::string& ownHome);
};
