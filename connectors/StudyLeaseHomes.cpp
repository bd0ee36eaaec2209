/*
 * Looks for databases other than this instance's own that hold the lease collection, and turns
 * what it finds into a refusal of writes. The check asks MongoDB once and stores the names in a
 * process-wide list; later requests read only that list, under a mutex.
 */
#include "connectors/StudyLeaseHomes.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <mutex>

#include "connectors/StudyDatabaseLease.h"
#include "mongo/PooledClient.h"

namespace
{
std::mutex foundMutex;

// The other databases the start-up check found, for the life of the process.
std::vector<std::string>& found()
{
    static std::vector<std::string> databases;
    return databases;
}
}  // namespace

std::vector<std::string> StudyLeaseHomes::others(Mongo::PooledClient& client,
                                                 const std::string& ownHome)
{
    // The predicate leaves out this instance's own home by exact, case-sensitive comparison.
    return client.databasesHolding(StudyDatabaseLease::collectionName,
                                   [&ownHome](const std::string& database)
                                   { return database != ownHome; });
}

void StudyLeaseHomes::warnOfOthers(Mongo::PooledClient& client, const std::string& ownHome)
{
    // Asked before the mutex is taken, so that no request waits in requireNoOther for MongoDB's
    // answer; if it throws, the stored list stays as it was.
    const std::vector<std::string> databases = others(client, ownHome);
    {
        const std::lock_guard<std::mutex> guard(foundMutex);
        // Replaces the list as a whole: a check that finds nothing empties it and ends the
        // refusals.
        found() = databases;
    }
    for (const std::string& other : databases)
        Poco::Logger::get("StudyLeaseHomes")
            .warning(Poco::format(
                "Study leases are kept in the database '%s' too, where this instance keeps them "
                "in '%s' (audit-log.database-name): instances that keep their leases in "
                "different databases do not keep each other from writing the same study at "
                "once, and this one writes no study; give every instance that shares this "
                "MongoDB the same audit-log.database-name, drop '%s.%s' once no instance uses "
                "it, and start this instance again",
                other, ownHome, other, StudyDatabaseLease::collectionName));
}

void StudyLeaseHomes::requireNoOther(const std::string& ownHome)
{
    const std::lock_guard<std::mutex> guard(foundMutex);
    // The list is also empty before warnOfOthers has stored a result, so the check has to run
    // before requests rely on this.
    if (found().empty())
        return;
    throw StudyBusyException(Poco::format(
        "this instance keeps its study leases in '%s', another in '%s' (audit-log.database-name): "
        "it writes no study until every instance that shares the MongoDB keeps them in one "
        "database and it is started again",
        ownHome, found().front()));
}
