#include "datamodel/StudyIndexes.h"

#include <Poco/Format.h>

#include <algorithm>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"

namespace DataModel::Cfg
{
namespace
{

Mongo::IndexSpec sparse(const std::string& field)
{
    return {{{field, 1}}, true};
}

// The collections whose items the JSON:API deletes (it refuses to delete the study and its
// audit entries), each looked up by its links in every collection.
bool isDeletable(const std::string& collection)
{
    return collection != StudyInfo::collectionName && collection != AuditEntry::collectionName;
}

}  // namespace

std::vector<Mongo::IndexSpec> StudyIndexes::of(const std::string& collection)
{
    const auto& collections = Database::collectionOrder;
    if (std::find(collections.begin(), collections.end(), collection) == collections.end())
        return {};
    const bool scheduledEvents = collection == ScheduledEvent::collectionName;
    std::vector<Mongo::IndexSpec> indexes{sparse("_link.id")};
    for (const std::string& linked : collections)
    {
        if (!isDeletable(linked))
            continue;
        indexes.push_back(sparse("_" + linked + "s.id"));
        // A patient's scheduled events are found by their version and occasion: the compound
        // index serves the finds by the version alone too.
        if (scheduledEvents && linked == StudyVersion::collectionName)
            indexes.push_back({{{"_version.id", 1}, {"edc-information.occas-nr", 1}}, true});
        else
            indexes.push_back(sparse("_" + linked + ".id"));
    }
    if (collection == StudyInfo::collectionName)
    {
        indexes.push_back(sparse("_active-version.id"));
        indexes.push_back(sparse("study"));
    }
    else if (collection == ScheduleElement::collectionName)
        indexes.push_back(sparse("_reference-point.id"));
    else if (collection == StudyVersion::collectionName)
        indexes.push_back(sparse("name"));
    return indexes;
}

void StudyIndexes::ensure(Mongo::ClientLease& client, const std::string& database)
{
    const std::string name = Database::normalizeName(database);
    for (const std::string& collection : Database::collectionOrder)
    {
        try
        {
            client.createIndexes(name, collection, of(collection));
        }
        catch (const Mongo::ServerException& e)
        {
            logger().warning(Poco::format("The indexes of '%s.%s' could not be made: %s", name,
                                          collection, e.displayText()));
        }
    }
}

std::size_t StudyIndexes::ensureEveryStudy(Mongo::ClientLease& client,
                                           const std::function<bool()>& stopRequested)
{
    std::size_t done = 0;
    for (const std::string& database : client.listDatabaseNames())
    {
        if (stopRequested())
            break;
        std::string reason;
        if (database != Database::normalizeName(database) ||
            !Database::isAcceptableName(database, reason))
            continue;
        const auto collections = client.listCollectionNames(database);
        if (std::find(collections.begin(), collections.end(), StudyInfo::collectionName) ==
            collections.end())
            continue;
        ensure(client, database);
        ++done;
    }
    return done;
}

Poco::Logger& StudyIndexes::logger()
{
    return Poco::Logger::get("DataModel.Cfg.StudyIndexes");
}

}  // namespace DataModel::Cfg
