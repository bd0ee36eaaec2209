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

// MongoDB's codes for an index it refuses as it stands (another index of the collection has
// its key under another name or with other options, or its name with another key; a key or
// option it cannot take): the collection's other indexes can still be made.
bool refusesTheIndexItself(int code)
{
    constexpr int kCannotCreateIndex = 67;
    constexpr int kIndexAlreadyExists = 68;
    constexpr int kIndexOptionsConflict = 85;
    constexpr int kIndexKeySpecsConflict = 86;
    constexpr int kInvalidIndexSpecificationOption = 197;
    return code == kCannotCreateIndex || code == kIndexAlreadyExists ||
           code == kIndexOptionsConflict || code == kIndexKeySpecsConflict ||
           code == kInvalidIndexSpecificationOption;
}

std::string namesOf(const std::vector<Mongo::IndexSpec>& indexes)
{
    std::string names;
    for (const Mongo::IndexSpec& index : indexes)
        names += (names.empty() ? "" : ", ") + index.name();
    return names;
}

}  // namespace

std::vector<Mongo::IndexSpec> StudyIndexes::of(const std::string& collection)
{
    const auto& collections = Database::collectionOrder;
    if (std::find(collections.begin(), collections.end(), collection) == collections.end())
        return {};
    const bool scheduledEvents = collection == ScheduledEvent::collectionName;
    // The audit entries of a document are read in "_id" order (the JSON:API relation): one
    // index of the two serves the filter and the order, and the finds by the link alone.
    std::vector<Mongo::IndexSpec> indexes{collection == AuditEntry::collectionName
                                              ? Mongo::IndexSpec{{{"_link.id", 1}, {"_id", 1}}}
                                              : sparse("_link.id")};
    for (const std::string& linked : collections)
    {
        if (!isDeletable(linked))
            continue;
        indexes.push_back(sparse("_" + linked + "s.id"));
        if (linked != StudyVersion::collectionName)
        {
            indexes.push_back(sparse("_" + linked + ".id"));
            continue;
        }
        // A version's items are found by their version in "_id" order (loading a version, the
        // patient's lists): one index serves both the filter and the order, and the finds by
        // the version alone. It is not sparse: every document has an "_id".
        indexes.push_back({{{"_version.id", 1}, {"_id", 1}}, false});
        // A patient's scheduled events are found by their version and occasion too.
        if (scheduledEvents)
            indexes.push_back({{{"_version.id", 1}, {"edc-information.occas-nr", 1}}, true});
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

void StudyIndexes::ensure(Mongo::PooledClient& client, const std::string& database,
                          const std::function<void()>& beforeEach)
{
    const std::string name = Database::normalizeName(database);
    for (const std::string& collection : Database::collectionOrder)
    {
        if (beforeEach)
            beforeEach();
        if (ensureCollection(client, name, collection))
            continue;
        if (collection != Database::collectionOrder.back())
            logger().warning(Poco::format(
                "The indexes of '%s' after '%s' are left to its next import, copy or sync", name,
                collection));
        return;
    }
}

bool StudyIndexes::ensureCollection(Mongo::PooledClient& client, const std::string& database,
                                    const std::string& collection)
{
    const std::vector<Mongo::IndexSpec> indexes = of(collection);
    try
    {
        client.createIndexes(database, collection, indexes);
        return true;
    }
    catch (const Mongo::ServerException& e)
    {
        if (!refusesTheIndexItself(e.code()))
            return refused(database, collection, indexes, e);
    }
    catch (const Poco::Exception& e)
    {
        return refused(database, collection, indexes, e);
    }
    // One of them is refused: each is made on its own, so that the others are.
    for (const Mongo::IndexSpec& index : indexes)
    {
        try
        {
            client.createIndexes(database, collection, {index});
        }
        catch (const Mongo::ServerException& e)
        {
            if (!refusesTheIndexItself(e.code()))
                return refused(database, collection, {index}, e);
            logger().warning(Poco::format("The index %s of '%s.%s' could not be made: %s",
                                          index.name(), database, collection, e.displayText()));
        }
        catch (const Poco::Exception& e)
        {
            return refused(database, collection, {index}, e);
        }
    }
    return true;
}

bool StudyIndexes::refused(const std::string& database, const std::string& collection,
                           const std::vector<Mongo::IndexSpec>& indexes, const Poco::Exception& e)
{
    // The server makes no index now (a time limit that ran out, a lost connection, a primary
    // stepping down): the other collections are not tried either.
    logger().warning(Poco::format("The indexes %s of '%s.%s' could not be made: %s",
                                  namesOf(indexes), database, collection, e.displayText()));
    return false;
}

void StudyIndexes::ensureOneStudyDocument(Mongo::PooledClient& client, const std::string& database)
{
    Mongo::IndexSpec one{{{"_one-study-document", 1}}};
    one.unique = true;
    client.createIndexes(Database::normalizeName(database), StudyInfo::collectionName, {one});
}

std::vector<std::string> StudyIndexes::studyDatabases(Mongo::PooledClient& client)
{
    return client.databasesHolding(StudyInfo::collectionName,
                                   [](const std::string& database)
                                   {
                                       std::string reason;
                                       return database == Database::normalizeName(database) &&
                                              Database::isAcceptableName(database, reason);
                                   });
}

std::size_t StudyIndexes::ensureEveryStudy(Mongo::PooledClient& client,
                                           const std::function<bool()>& stopRequested)
{
    std::size_t done = 0;
    for (const std::string& database : studyDatabases(client))
    {
        if (stopRequested())
            break;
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
