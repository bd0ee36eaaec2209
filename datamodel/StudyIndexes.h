#pragma once

#include <Poco/Logger.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "mongo/PooledClient.h"

namespace DataModel::Cfg
{

// The indexes of a study database: one for each key the service finds, updates or deletes its
// documents by besides "_id", so that on a real MongoDB no such query reads a whole collection.
// They are made idempotently (createIndexes) before a version is stored (import, copy,
// synchronization) and, for the studies already stored, once at start (the service's start-up
// pass runs ensure for each of studyDatabases under the study's lock).
//
// The keys, by who looks them up:
// - a version's items by "_version.id" in "_id" order (loading, erasing an unfinished version;
//   one compound index of the two), the version
//   documents by "name" (the free-name check), the study by "_versions.id" (whether it lists a
//   version), the audit entries of a document by "_link.id" in "_id" order (one compound
//   index in "audit-log");
// - a patient's scheduled events by "_version.id" and "edc-information.occas-nr" together (one
//   compound index), the unscheduled events by "_version.id";
// - the JSON:API read of a study database by "study";
// - the JSON:API deletion of an item of collection C, in every collection of the database: the
//   lists that hold it ("_<C>s.id"), the single links to it ("_<C>.id") and the audit entries
//   about it ("_link.id"); and the single links it refuses to leave dangling, the study's
//   "_active-version.id" and an element's "_reference-point.id".
// Every one but the two with "_id" is sparse: most of the keys are held by few documents
// or none (the deletion looks for each in every collection), and a sparse index costs a write
// nothing for a document without its fields. The queries bound each key by a value other than
// null, which a sparse index serves.
class StudyIndexes
{
public:
    // The indexes of one collection of Database::collectionOrder; none for another name.
    static std::vector<Mongo::IndexSpec> of(const std::string& collection);

    // Makes the indexes of every collection of the database (normalized) that it lacks, one
    // command per collection; a repeat changes nothing. It never throws, so that no write
    // fails for an index: every failure is a warning naming the collection and the index. An
    // index the server refuses as it stands (one an operator made under another name or with
    // other options) leaves the collection's others to be made one by one; any other failure
    // (the command's time limit, a lost connection, a primary stepping down) ends the pass, and
    // the next store tries again. beforeEach, when given, runs before each collection's command
    // and may throw to stop there (a caller under the study's lock checks that it still holds
    // it); that exception passes on.
    static void ensure(Mongo::PooledClient& client, const std::string& database,
                       const std::function<void()>& beforeEach = {});

    // Makes the unique index of the "study" collection that holds it to one document: its key
    // is a field no study document has, so that each holds null and a second one is refused
    // as a duplicate. Made before the first study document is stored, so that two instances
    // that both took the study's lease (one of them lost it) store one study document.
    // Throws as PooledClient::createIndexes (a database that already holds two is refused).
    static void ensureOneStudyDocument(Mongo::PooledClient& client, const std::string& database);

    // The study databases the server lists: names the data model accepts that hold a "study"
    // collection, in the server's order.
    static std::vector<std::string> studyDatabases(Mongo::PooledClient& client);

    // ensure for every one of studyDatabases without the studies' locks, until stopRequested
    // answers true. Returns how many were done; throws when the listings fail.
    static std::size_t ensureEveryStudy(Mongo::PooledClient& client,
                                        const std::function<bool()>& stopRequested);

private:
    // The indexes of one collection; false when the pass is to end.
    static bool ensureCollection(Mongo::PooledClient& client, const std::string& database,
                                 const std::string& collection);
    // Logs the failure to make the indexes; false.
    static bool refused(const std::string& database, const std::string& collection,
                        const std::vector<Mongo::IndexSpec>& indexes, const Poco::Exception& e);
    static Poco::Logger& logger();
};

}  // namespace DataModel::Cfg
