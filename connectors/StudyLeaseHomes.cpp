#include "connectors/StudyLeaseHomes.h"

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <algorithm>

#include "connectors/StudyDatabaseLease.h"
#include "mongo/ClientLease.h"

std::vector<std::string> StudyLeaseHomes::others(Mongo::ClientLease& client,
                                                 const std::string& ownHome)
{
    std::vector<std::string> found;
    for (const std::string& database : client.listDatabaseNames())
    {
        if (database == ownHome)
            continue;
        const auto collections = client.listCollectionNames(database);
        if (std::find(collections.begin(), collections.end(), StudyDatabaseLease::collectionName) !=
            collections.end())
            found.push_back(database);
    }
    return found;
}

void StudyLeaseHomes::warnOfOthers(Mongo::ClientLease& client, const std::string& ownHome)
{
    for (const std::string& other : others(client, ownHome))
        Poco::Logger::get("StudyLeaseHomes")
            .warning(Poco::format(
                "Study leases are kept in the database '%s' too, where this instance keeps them "
                "in '%s' (audit-log.database-name): instances that keep their leases in "
                "different databases do not keep each other from writing the same study at "
                "once; give every instance that shares this MongoDB the same "
                "audit-log.database-name, then drop '%s.%s' once no instance uses it",
                other, ownHome, other, StudyDatabaseLease::collectionName));
}
