#include "connectors/JsonApiConnector.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/RegularExpression.h>

#include <algorithm>

#include "connectors/JsonReply.h"
#include "connectors/MemoryRelease.h"
#include "connectors/StudyDatabaseLease.h"
#include "connectors/StudyDatabaseLock.h"
#include "connectors/VersionRules.h"
#include "datamodel/AuditLog.h"
#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"

namespace
{
const std::string kUnresolved = "failed to resolve requested URI";
const std::string kNotFound = "Object not found in db";
const char* const kJsonApiType = "application/vnd.api+json";

using Struct = RequestReader::Struct;
using Vector = std::vector<Poco::Dynamic::Var>;

// Of a resource object (or an identifier), the members that JSON:API defines and the commands
// read.
Poco::Dynamic::Var resourceMembers(const Poco::Dynamic::Var& resource)
{
    if (resource.type() != typeid(Struct))
        return resource;
    const Struct& given = resource.extract<Struct>();
    Struct kept;
    for (const char* name : {"type", "id", "attributes", "relationships"})
    {
        if (given.contains(name))
            kept.insert(name, given[name]);
    }
    return kept;
}

// The body as its audit record holds it: "data" alone, a resource (or the identifiers of a
// relationship) with the members resourceMembers keeps; credentials are left out later.
Struct auditedBody(const Struct& body)
{
    Struct audited;
    if (!body.contains("data"))
        return audited;
    const Poco::Dynamic::Var& data = body["data"];
    if (data.type() == typeid(Vector))
    {
        Vector kept;
        for (const auto& element : data.extract<Vector>())
            kept.push_back(resourceMembers(element));
        audited.insert("data", kept);
    }
    else
    {
        audited.insert("data", resourceMembers(data));
    }
    return audited;
}

// The text attribute of the body's resource; false when it has none, or one of another type.
bool textAttribute(const Struct& body, const std::string& name, std::string& value)
{
    if (!body.contains("data") || body["data"].type() != typeid(Struct))
        return false;
    const Struct& data = body["data"].extract<Struct>();
    if (!data.contains("attributes") || data["attributes"].type() != typeid(Struct))
        return false;
    const Struct& attributes = data["attributes"].extract<Struct>();
    if (!attributes.contains(name) || !attributes[name].isString())
        return false;
    value = attributes[name].convert<std::string>();
    return true;
}
}  // namespace

JsonApiConnector::JsonApiConnector(const std::string& path, const std::string& type,
                                   std::shared_ptr<EdcConnector::ConfigInterface> config,
                                   const JsonApiHelper::Settings& settings, const std::string& key)
    : logger(Poco::Logger::get("JsonApiConnector")),
      auditLog(DataModel::AuditLog::AuditLog::instance()),
      jsonApi(path, settings),
      dbHost(settings.getHost()),
      dbPort(settings.getPort()),
      basePath(path),
      collectionType(type),
      configConnector(std::move(config)),
      sessionToken(key)
{
    std::vector<std::string> segments;
    RequestReader::pathSegments(basePath, segments);
    baseSegmentCount = segments.size();
}

JsonApiConnector::~JsonApiConnector() = default;

void JsonApiConnector::handleRequest(Poco::Net::HTTPServerRequest& request,
                                     Poco::Net::HTTPServerResponse& response)
{
    const MemoryRelease::RequestScope release;  // ends after all the request built
    reset();
    const std::string failure = JsonReply::failureOrUnconfirmedOf(
        [&]
        {
            if (checkToken(request) && checkQuery() && readBody(request, response) &&
                resolvePath() && checkNames() && readStudy())
                dispatchUnlessBusy(response);
        },
        [&] { return jsonApi.getStatus(); });
    if (!failure.empty())
        jsonApi.setError(500, failure);
    audit();
    jsonApi.send(response);
    const std::size_t sent = jsonApi.sentBytes();
    jsonApi.reset();  // lets go of the reply before its memory is given back
    MemoryRelease::afterRequestOf(sent);
}

void JsonApiConnector::reset()
{
    requestUri.clear();
    requestMethod.clear();
    sessionId.clear();
    userName.clear();
    queryParameters.clear();
    body.clear();
    uriKind = unresolvedUri;
    database.clear();
    collection.clear();
    itemId.clear();
    relation.clear();
    studyName.clear();
    study.reset();
    studyDatabase.reset();
    jsonApi.reset();
}

bool JsonApiConnector::checkToken(Poco::Net::HTTPServerRequest& request)
{
    if (!request.has("Auth-Token"))
    {
        jsonApi.setError(401, "authorization needed");
        return false;
    }
    sessionToken.parseAuthToken(request.get("Auth-Token"), sessionId, userName);
    requestMethod = request.getMethod();
    requestUri = request.getURI();
    // Without a user name nobody could be named in the audit records of the request.
    if (userName.empty())
    {
        jsonApi.setError(401, "authorization needed");
        return false;
    }
    return true;
}

bool JsonApiConnector::checkQuery()
{
    if (!RequestReader::queryParameters(requestUri, queryParameters))
    {
        jsonApi.setError(400, kUnresolved);  // never the query itself: it may hold a password
        return false;
    }
    if (!queryParameters.empty())
    {
        jsonApi.setError(501, "parameter handling is not supported");
        return false;
    }
    return true;
}

bool JsonApiConnector::readBody(Poco::Net::HTTPServerRequest& request,
                                Poco::Net::HTTPServerResponse& response)
{
    using Result = RequestReader::BodyResult;
    switch (RequestReader::readBody(request, response, {kJsonApiType}, body))
    {
        case Result::read:
            return true;
        case Result::unsupportedType:
            jsonApi.setError(415, RequestReader::contentType(request));
            break;
        case Result::tooLarge:
            jsonApi.setError(413, "request body too large");
            break;
        case Result::tooDeep:
            jsonApi.setError(400, "request body nested too deeply");
            break;
    }
    return false;
}

bool JsonApiConnector::resolvePath()
{
    std::vector<std::string> segments;
    if (RequestReader::pathSegments(requestUri, segments) && segments.size() > baseSegmentCount)
    {
        const std::vector<std::string> target(segments.begin() + baseSegmentCount, segments.end());
        if (target.size() <= 4)
        {
            uriKind = static_cast<UriKind>(target.size() - 1);
        }
        else if (target.size() == 5 && target[3] == "relationships")
        {
            uriKind = relationUri;
        }
        if (uriKind != unresolvedUri)
        {
            database = target[0];
            collection = target.size() > 1 ? target[1] : "";
            itemId = target.size() > 2 ? DataModel::storedIdText(target[2]) : "";
            relation = target.size() > 3 ? target.back() : "";
            return true;
        }
    }
    jsonApi.setError(400, kUnresolved);
    return false;
}

bool JsonApiConnector::checkNames()
{
    // Path segments name MongoDB databases, collections and fields: only study databases under
    // the names the data model gives them, its item collections and link fields pass.
    std::string reason;
    if (!DataModel::Cfg::Database::isAcceptableName(database, reason) ||
        database != DataModel::Cfg::Database::normalizeName(database))
    {
        jsonApi.setError(404, kNotFound);
        return false;
    }
    if (collection == "widgets")
        collection = "widget";
    const auto& collections = DataModel::Cfg::Database::collectionOrder;
    if (uriKind != databaseUri &&
        std::find(collections.begin(), collections.end(), collection) == collections.end())
    {
        jsonApi.setError(404, kNotFound);
        return false;
    }
    static const Poco::RegularExpression linkField("^_[a-z0-9-]+$");
    if (uriKind == relationUri && (relation == "_id" || !linkField.match(relation)))
    {
        jsonApi.setError(400, kUnresolved);
        return false;
    }
    return true;
}

bool JsonApiConnector::readStudy()
{
    DataModel::Cfg::MongoConnection connection(dbHost, dbPort);
    studyDatabase = std::make_unique<DataModel::Cfg::Database>(database);
    study = DataModel::Cfg::StudyInfo::create(studyDatabase.get());
    connection.loadSingleItem(*study);
    studyName = study->name();
    if (studyName.empty())
    {
        jsonApi.setError(500, "Failed to load " + database);
        return false;
    }
    return true;
}

void JsonApiConnector::dispatch()
{
    using Request = Poco::Net::HTTPRequest;
    using Access = EdcConnector::ConfigInterface;
    if (requestMethod == Request::HTTP_GET)
    {
        if (authorize(Access::readAccess))
            read();
        return;
    }
    struct Route
    {
        const std::string& method;
        int accessLevel;
        Write run;
    };
    static const Route writes[] = {
        {Request::HTTP_POST, Access::changeAccess, &JsonApiConnector::create},
        {Request::HTTP_PATCH, Access::changeAccess, &JsonApiConnector::update},
        {Request::HTTP_DELETE, Access::deleteAccess, &JsonApiConnector::remove},
    };
    for (const Route& route : writes)
    {
        if (route.method != requestMethod)
            continue;
        if (authorize(route.accessLevel))
            runLocked(route.run);
        return;
    }
    jsonApi.setError(400, requestMethod + " is not supported");
}

void JsonApiConnector::dispatchUnlessBusy(Poco::Net::HTTPServerResponse& response)
{
    try
    {
        dispatch();
    }
    catch (const StudyBusyException& busy)
    {
        jsonApi.setError(503, busy.message());
        response.set("Retry-After", StudyDatabaseLease::retryAfter());
    }
}

void JsonApiConnector::runLocked(Write write)
{
    // The capture server's check came first, so that however long it takes it holds up no
    // other write or command of the study. The name is the normalized one (checkNames), as the
    // version commands lock it; the lock is let go before the reply goes out.
    const StudyDatabaseLock lock(database, dbHost, dbPort);
    // Every write of the request is fenced by the lock, until it is let go.
    struct Fencing
    {
        Fencing(JsonApiHelper& helper, const StudyDatabaseLock& lock) : helper(helper)
        {
            helper.fenceWritesWith(&lock);
        }
        ~Fencing() { helper.fenceWritesWith(nullptr); }
        JsonApiHelper& helper;
    } fencing(jsonApi, lock);
    if (readAuthorizedStudy(lock))
        (this->*write)(lock);
}

bool JsonApiConnector::readAuthorizedStudy(const DataModel::Cfg::HeldStudyLock& held)
{
    held.assertHeldFor(database);
    // What a version command changed in the study before the lock was taken holds for the
    // write: the study is read again, and must still be the one the capture server authorized.
    const std::string authorized = studyName;
    if (!readStudy())
        return false;
    if (studyName == authorized)
        return true;
    logger.warning(
        Poco::format("Refused a %s of '%s': its study changed from '%s' to '%s' "
                     "while the capture server authorized it",
                     requestMethod, database, authorized, studyName));
    jsonApi.setError(409, "the study changed while the request was authorized");
    return false;
}

bool JsonApiConnector::authorize(int accessLevel)
{
    EdcConnector::Status status;
    std::string protocolRecordId;
    if (configConnector->validate(sessionId, studyName, protocolRecordId, accessLevel, status))
        return true;
    jsonApi.setErrorFromStatus(status);
    return false;
}

bool JsonApiConnector::refuseAuditChange()
{
    // The audit trail is read through this interface, never written.
    if (collection != "audit-log")
        return false;
    jsonApi.setError(403, "audit entries cannot be changed");
    return true;
}

bool JsonApiConnector::refuseStudyChange(const std::string& refusal)
{
    if (collection != DataModel::Cfg::StudyInfo::collectionName)
        return false;
    jsonApi.setError(409, refusal);
    return true;
}

void JsonApiConnector::read()
{
    switch (uriKind)
    {
        case databaseUri:
        {
            const std::string type = collectionType == "studies" ? "study" : collectionType;
            jsonApi.generateDocumentByKeyValue(database, type, type, database);
            break;
        }
        case collectionUri:
            jsonApi.generateCollection(database, collection);
            break;
        case itemUri:
            jsonApi.generateDocumentByKeyValue(database, collection, "_id", itemId);
            break;
        case relationUri:
            jsonApi.generateRelation(database, collection, itemId, relation);
            break;
        case unresolvedUri:
            break;
    }
}

void JsonApiConnector::create(const DataModel::Cfg::HeldStudyLock& /*held*/)
{
    if (uriKind != collectionUri)
    {
        jsonApi.setError(400, kUnresolved);
        return;
    }
    if (refuseAuditChange() ||
        refuseStudyChange("a study is made by importing it through /api/config/studies"))
        return;
    if (collection == DataModel::Cfg::StudyVersion::collectionName)
    {
        jsonApi.setError(409, VersionRules::madeByCommands);
        return;
    }
    // Entries only for a document that was stored.
    if (jsonApi.createDocument(database, collection, body, itemId) &&
        !jsonApi.writeAuditEntry(userName, database, collection, itemId, body))
        reportUnauditedChange();
}

void JsonApiConnector::reportUnauditedChange()
{
    logger.error(
        Poco::format("Stored '%s/%s/%s' without its audit entries", database, collection, itemId));
    jsonApi.setError(500, "the change was stored, but its audit entry was not");
}

void JsonApiConnector::update(const DataModel::Cfg::HeldStudyLock& /*held*/)
{
    if (uriKind != itemUri && uriKind != relationUri)
    {
        jsonApi.setError(400, kUnresolved);
        return;
    }
    if (refuseAuditChange())
        return;
    if (uriKind == relationUri)
    {
        jsonApi.updateRelation(database, collection, itemId, relation, body, study.get());
        return;
    }
    // The entries compare with the document as it was; without one there is nothing to change.
    Poco::JSON::Object before;
    std::string id;
    if (!jsonApi.generateDocument(database, collection, "_id", itemId, before, id) ||
        refuseTakenVersionName() || refuseStateChange(before))
        return;
    if (jsonApi.updateDocumentByKeyValue(database, collection, "_id", itemId, body, study.get()) &&
        !jsonApi.writeAuditEntry(userName, database, collection, itemId, body, before, *study))
        reportUnauditedChange();
}

void JsonApiConnector::remove(const DataModel::Cfg::HeldStudyLock& /*held*/)
{
    if (uriKind == relationUri)
    {
        jsonApi.setError(403, "Removing items through the relation attibute is not supported");
        return;
    }
    if (uriKind != itemUri)
    {
        jsonApi.setError(400, kUnresolved);
        return;
    }
    if (refuseAuditChange() ||
        refuseStudyChange("a study is removed with its database through /api/config/remove"))
        return;
    // Only a document of the collection named is deleted, with what depends on it: an id of
    // another collection takes nothing of its document, and a document that is gone (a
    // deletion repeated) is answered as deleted without anything written or recorded again.
    bool stored = false;
    if (!isStored(stored))
        return;
    if (!stored)
    {
        jsonApi.deleteDocumentByKeyValue(database, collection, "_id", itemId);
        return;
    }
    if (refuseVersionRemoval())
        return;
    // What the item owns in the study's tree goes before it, so that a deletion cut short
    // leaves the item to be deleted again, and no patient is served what staff no longer reach.
    std::vector<Owned> owned;
    if (!collectOwned(collection, {itemId}, owned) || refuseDanglingReferencePoint(owned))
        return;
    std::vector<std::string> collections;
    if (!jsonApi.listCollections(database, collections))
    {
        if (jsonApi.isOk())
            jsonApi.setError(500, "Failed to list the collections of " + database);
        return;
    }
    if (deleteOwned(collections, owned) && deleteItem(collections, collection, itemId) &&
        collection == DataModel::Cfg::StudyVersion::collectionName)
        auditLog->logErasure(userName, database, itemId, "deleted through the JSON:API");
}

bool JsonApiConnector::refuseTakenVersionName()
{
    std::string name;
    if (collection != DataModel::Cfg::StudyVersion::collectionName ||
        !textAttribute(body, "name", name))
        return false;
    DataModel::Cfg::MongoConnection connection(dbHost, dbPort);
    const auto named = connection.versionsNamed(database, name);
    if (std::all_of(named.begin(), named.end(),
                    [&](const auto& version)
                    { return DataModel::storedIdText(version.id) == itemId; }))
        return false;
    logger.warning(
        Poco::format("Refused to rename the version '%s' of '%s' to '%s': "
                     "another version has that name",
                     itemId, database, name));
    jsonApi.setError(403, VersionRules::duplicateName);
    return true;
}

bool JsonApiConnector::isStored(bool& stored)
{
    stored = false;
    if (!DataModel::isObjectIdText(itemId))
        return true;
    std::vector<std::string> ids;
    Poco::MongoDB::Document byId;
    byId.add("_id", DataModel::toObjectId(itemId));
    if (!jsonApi.listDocuments(database, collection, ids, byId))
        return false;
    stored = !ids.empty();
    return true;
}

bool JsonApiConnector::refuseStateChange(const Poco::JSON::Object& before)
{
    std::string asked;
    if (collection != DataModel::Cfg::StudyVersion::collectionName ||
        !textAttribute(body, "state", asked))
        return false;
    // A stored state that is no text reads as the initial one, as the data model reads it.
    std::string held = "Draft";
    const Poco::JSON::Object::Ptr attributes = before.getObject("attributes");
    if (attributes && attributes->has("state") && attributes->get("state").isString())
        held = attributes->getValue<std::string>("state");
    if (asked == held || DataModel::Cfg::StudyVersion::allowsStateChange(held, asked))
        return false;
    const std::string refusal =
        Poco::format("the state of a version does not change from '%s' to '%s'", held, asked);
    logger.warning(
        Poco::format("Refused to change the version '%s' of '%s': %s", itemId, database, refusal));
    jsonApi.setError(409, refusal);
    return true;
}

bool JsonApiConnector::refuseVersionRemoval()
{
    if (collection != DataModel::Cfg::StudyVersion::collectionName ||
        !DataModel::isObjectIdText(itemId))
        return false;
    Poco::MongoDB::Document published;
    published.add("_id", DataModel::toObjectId(itemId));
    published.add("state", std::string("Published"));
    std::vector<std::string> ids;
    if (!jsonApi.listDocuments(database, collection, ids, published))
        return true;
    const VersionRules::Refusal refusal =
        VersionRules::refuseRemoval(database, itemId, !ids.empty(),
                                    DataModel::storedIdText(study->activeVersionId()) == itemId);
    if (refusal.status == 0)
        return false;
    jsonApi.setError(refusal.status, refusal.message);
    return true;
}

void JsonApiConnector::audit()
{
    if (requestMethod == Poco::Net::HTTPRequest::HTTP_GET)
        return;
    // No command reads a query parameter (one is refused with 501).
    const std::string target = RequestReader::auditTarget(requestUri, {});
    if (JsonReply::isSuccess(jsonApi.getStatus()))
        auditLog->log(userName, Poco::format("SUCCES: '%s %s'", requestMethod, target),
                      RequestReader::auditText(auditedBody(body)));
    else
        auditLog->log(userName, Poco::format("ERROR: '%s %s'", requestMethod, target),
                      jsonApi.toString());
}
