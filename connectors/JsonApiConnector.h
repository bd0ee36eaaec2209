#pragma once

#include <Poco/Dynamic/Struct.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <memory>
#include <string>
#include <vector>

#include "connectors/RequestReader.h"
#include "connectors/SessionToken.h"
#include "datamodel/Status.h"
#include "edcconnector/ConfigInterface.h"
#include "jsonapi/JsonApiHelper.h"

namespace DataModel::AuditLog
{
class AuditLog;
}

namespace DataModel::Cfg
{
class Database;
class HeldStudyLock;
class StudyInfo;
}  // namespace DataModel::Cfg

// The request handler of the JSON:API interface under "/api/config/studies", through which the
// web front end reads and edits the stored study configurations:
//
//     GET    {db}                               the study document
//     GET    {db}/{collection}                  every document of the collection
//     GET    {db}/{collection}/{id}             one document
//     GET    {db}/{collection}/{id}/{relation}  (also .../relationships/{relation})
//     POST   {db}/{collection}                  create ("widgets" names "widget")
//     PATCH  {db}/{collection}/{id}             update, with attribute-level audit entries
//     PATCH  {db}/{collection}/{id}/{relation}  replace a relationship
//     DELETE {db}/{collection}/{id}             delete, with what depends on it
//
// Every request needs a SessionToken in its "Auth-Token" header and is authorized by
// the capture server for the study kept in the database; every request but a GET leaves one
// request-level audit record, which names the path without the query and holds of a body only
// its "data" with the resource's "type", "id", "attributes" and "relationships", credentials left
// out. Made by the factory for one request, run once on one worker
// thread, deleted after its reply.
//
// A study's structure is the service's own: the study document is made by an import and removed
// with its database (/api/config), its versions are made and listed only by the version
// commands, whose VersionRules hold here too, and every link written must name a stored
// document (JsonApiHelper). Writes (POST, PATCH, DELETE) hold the study database's
// StudyDatabaseLock (across instances) from a second read of the study document to their last
// write, so that none interleaves with a version command or another write; one that cannot
// take it within its wait bound is answered 503; the
// capture server's check comes before the lock, so that a slow capture server holds up only
// the request that waits on it.
class JsonApiConnector : public Poco::Net::HTTPRequestHandler
{
public:
    // basePath: the route's path ("/api/config/studies"); collectionType: what the first
    // segment after it names ("studies"); tokenKey: the key the session tokens are signed with.
    JsonApiConnector(const std::string& basePath, const std::string& collectionType,
                     std::shared_ptr<EdcConnector::ConfigInterface> config,
                     const JsonApiHelper::Settings& settings, const std::string& tokenKey);
    ~JsonApiConnector() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

private:
    // What the path names after the base path.
    enum UriKind
    {
        databaseUri = 0,    // {db}
        collectionUri = 1,  // {db}/{collection}
        itemUri = 2,        // {db}/{collection}/{id}
        relationUri = 3,    // {db}/{collection}/{id}/{relation}
        unresolvedUri = 4,
    };

    void reset();
    // The checks in their order; each false has set the error reply.
    bool checkToken(Poco::Net::HTTPServerRequest& request);
    bool checkQuery();
    bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    bool resolvePath();
    bool checkNames();
    bool readStudy();
    void dispatch();
    // dispatch, answering 503 with Retry-After when the study's lock could not be taken in time
    // (StudyBusyException): nothing of the write was made then.
    void dispatchUnlessBusy(Poco::Net::HTTPServerResponse& response);
    bool authorize(int accessLevel);
    // The writes, which run only under the study database's lock (held).
    using Write = void (JsonApiConnector::*)(const DataModel::Cfg::HeldStudyLock& held);
    // Runs a write under the study database's lock, after the study is read again.
    void runLocked(Write write);
    // Reads the study under the lock (held); false, with the reply set, when it is gone or names
    // another study than the one authorized.
    bool readAuthorizedStudy(const DataModel::Cfg::HeldStudyLock& held);
    bool refuseAuditChange();
    // A study document is made by an import and removed with its database.
    bool refuseStudyChange(const std::string& refusal);

    void read();
    void create(const DataModel::Cfg::HeldStudyLock& held);
    void update(const DataModel::Cfg::HeldStudyLock& held);
    // A version's name is never another version's of the study (403).
    bool refuseTakenVersionName();
    // A version's "state" moves only as the data model's state machine allows it, from the
    // state held (the resource before, as the data model reads it); writing back the state held
    // changes nothing and passes (409 otherwise).
    bool refuseStateChange(const Poco::JSON::Object& before);
    // A create or update was stored, but not all of its attribute-level audit entries.
    void reportUnauditedChange();
    void remove(const DataModel::Cfg::HeldStudyLock& held);
    // The steps of a deletion; each false has set the error reply and stops the deletion.
    // isStored: whether the collection named holds the document.
    bool isStored(bool& stored);
    // A Published version and the study's active version stay (VersionRules).
    bool refuseVersionRemoval();
    // A document that a deletion takes along with the requested one; stored: found stored when
    // the deletion gathered it (a deletion repeated after a cut finds some gone).
    struct Owned
    {
        std::string collection;
        std::string id;
        bool stored = false;
    };
    // Appends what the documents ids of owner own in the study's tree (a schedule its elements,
    // an element its scheduled events), deepest first: each child their lists name that no
    // other document of the owner's collection lists. A few finds per level of the tree.
    bool collectOwned(const std::string& owner, const std::vector<std::string>& ids,
                      std::vector<Owned>& owned);
    bool appendOwned(const std::string& collection, const std::vector<std::string>& ids,
                     std::vector<Owned>& owned);
    static bool isOwned(const std::vector<Owned>& owned, const std::string& collection,
                        const std::string& id);
    // 409 when a scheduled event the deletion takes is the reference point of an element that
    // stays.
    bool refuseDanglingReferencePoint(const std::vector<Owned>& owned);
    // The owned documents with what depends on them, each deleted while the tree still lists
    // it (the audit entries about them, what they own through a single link, the documents
    // deepest first), then every link to them; a cut anywhere leaves the requested document,
    // whose repeated deletion finds the rest again. One command per collection and key.
    bool deleteOwned(const std::vector<std::string>& collections, const std::vector<Owned>& owned);
    // One document with what depends on it, one level deep: its links in the lists of the
    // collections, the documents linked to it by "_link" and those it owns through their single
    // link, then the document.
    bool deleteItem(const std::vector<std::string>& collections, const std::string& deleted,
                    const std::string& id);
    bool unlinkFromLists(const std::vector<std::string>& collections, const std::string& deleted,
                         const std::string& deletedId);
    // Deletes in each collection the documents whose key is one of ids (ids in batches).
    bool deleteWhereIn(const std::vector<std::string>& collections, const std::string& key,
                       const std::vector<std::string>& ids);
    // The request-level audit records of the documents the deletion took along, one each.
    void auditOwnedDeletions(const std::vector<Owned>& owned);

    void audit();

    Poco::Logger& logger;
    DataModel::AuditLog::AuditLog* auditLog;
    JsonApiHelper jsonApi;
    // The MongoDB server of the study databases, as the JSON:API settings name it.
    std::string dbHost;
    int dbPort;
    std::size_t baseSegmentCount = 0;
    std::string basePath;
    std::string collectionType;
    std::shared_ptr<EdcConnector::ConfigInterface> configConnector;
    SessionToken sessionToken;

    std::string requestUri;
    std::string requestMethod;
    std::string sessionId;
    std::string userName;
    RequestReader::Pairs queryParameters;
    Poco::Dynamic::Struct<std::string> body;
    UriKind uriKind = unresolvedUri;
    std::string database;
    std::string collection;
    std::string itemId;
    std::string relation;
    std::string studyName;
    // The study document as the pre-checks read it; its version list is what the study rules of
    // the writes compare with.
    std::unique_ptr<DataModel::Cfg::Database> studyDatabase;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
};
