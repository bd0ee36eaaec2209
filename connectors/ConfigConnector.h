#pragma once

#include <Poco/Dynamic/Struct.h>
#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connectors/RequestReader.h"
#include "connectors/SessionToken.h"
#include "edcconnector/ConfigInterface.h"
#include "jsonapi/JsonApiHelper.h"

namespace DataModel::AuditLog
{
class AuditLog;
}

namespace DataModel::Cfg
{
enum class AuditTrail;
class Database;
class HeldStudyLock;
class MongoConnection;
enum class StudyDocument;
enum class StudyFields;
class StudyInfo;
class StudyVersion;
}  // namespace DataModel::Cfg

// The request handler of the administration interface under "/api/config": log in to and out
// of the capture server ("session"), list the stored studies offered to the user ("studies"),
// import a study from the capture server as a new version (POST "studies"), copy and
// synchronize a stored version ("copy", "sync") and remove a version or a whole study
// ("remove"). Made by the factory for one request, run once on one worker thread, deleted
// after its reply. Replies are "text/json" objects {"error": ...} or {"success": ...}, except
// the study list, a JSON:API document. Every request other than a GET leaves one request-level
// audit record, which holds of the request only what its command read (never a credential):
// the path with the query parameters read, and the members of the body's "data" read.
// Requests carry the SessionToken of the login in the "Auth-Token" header.
class ConfigConnector : public Poco::Net::HTTPRequestHandler
{
public:
    // MongoDB of the study configurations and the key of the session tokens, for the
    // administration handler.
    class Settings
    {
    public:
        Settings() = default;

        void setHost(const std::string& host);
        void setPort(int port);
        // An empty key is replaced by a random one, so that tokens last as long as the process.
        void setTokenKey(const std::string& key);
        const std::string& getTokenKey() const { return tokenKey; }

        std::string host = "localhost";
        int port = 27017;

    private:
        std::string tokenKey = SessionToken::randomKey();
    };

    // basePath: the route's path ("/api/config"); a command is the one segment after it.
    ConfigConnector(const std::string& basePath,
                    std::shared_ptr<EdcConnector::ConfigInterface> configInterface,
                    const JsonApiHelper::Settings& jsonApiSettings, const Settings& settings);
    ~ConfigConnector() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // For the commands, on the current request. The first query parameter of that name: true
    // with a non-empty value; otherwise false with the 400 reply "<name> missing" or
    // "<name> has no value".
    bool requireParameter(const std::string& name, std::string& value);
    // Each replaces the prepared reply: {"error": {"message"}} with status; the call status as
    // {"error": {"debug", "message", "sender", "status"}} with 401 for code -2, 403 for -3,
    // else 500; {"success": {"message", "status", "study-id", "version-id"}} or the call status
    // as {"success": ...} with 200.
    void setError(int status, const std::string& message);
    void setErrorFromStatus(const EdcConnector::Status& callStatus);
    void setSuccess(const std::string& message, const std::string& studyId,
                    const std::string& versionId);
    void setSuccessFromStatus(const EdcConnector::Status& callStatus);
    // No reply prepared, status 200.
    void resetReply();

private:
    // The checks and the command; false from a check ends the request with its reply.
    void serve(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    bool readBody(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    bool readCommand();
    void dispatch(Poco::Net::HTTPServerResponse& response);

    void login();
    void logout();
    void listStudies(Poco::Net::HTTPServerResponse& response);
    // The body's "data" object; throws when it is missing or no object.
    const Poco::Dynamic::Struct<std::string>& bodyData() const;
    // The member name of the body's "data" as text (a number or boolean as its text form);
    // throws when it is missing. The member goes into the request's audit record unless its
    // name is a credential's.
    std::string dataText(const std::string& name);
    // False, with the 401 reply, when the token named no user.
    bool requireUser();

    // The version commands (ConfigConnectorVersions.cpp). Each changes a study database only
    // under its StudyDatabaseLock.
    void importStudy();
    void copyOrSync(bool copy);
    void copyVersion(const std::string& studyId, const std::string& versionId,
                     const std::string& newName);
    void syncVersion(const std::string& studyId, const std::string& versionId,
                     const std::string& newName);
    void remove();
    void removeStudyVersion(const std::string& studyId, const std::string& versionId);
    // Whether the name is taken: by a version the study lists, by an unlisted version without
    // the storing mark (kept), or by the active version. Unlisted versions of that name with the
    // mark are what an import, copy or synchronization cut short leaves. Before the study's lock
    // they are passed over, and the name counts as free while they are there (the command's
    // check under the lock then erases them); under it (held) they are erased, each with an
    // AUDIT record (throws when that fails), so that the name is free again.
    bool isNameTakenBeforeLock(DataModel::Cfg::MongoConnection& connection,
                               const DataModel::Cfg::StudyInfo& study,
                               const std::string& versionName);
    bool isNameTakenAfterErasingUnfinished(DataModel::Cfg::MongoConnection& connection,
                                           const DataModel::Cfg::StudyInfo& study,
                                           const std::string& versionName,
                                           const DataModel::Cfg::HeldStudyLock& held);
    // The versions of a name: whether one takes it, and the unfinished ones.
    struct VersionsOfName;
    VersionsOfName findVersionsOfName(DataModel::Cfg::MongoConnection& connection,
                                      const DataModel::Cfg::StudyInfo& study,
                                      const std::string& versionName);
    // Under the study's lock (held): the study document as stored now, read into into. Throws
    // StudyBusyException (503) when it is no longer the one read before the lock (readBefore,
    // storedBefore: whether one was stored), as when another instance made or removed it.
    std::shared_ptr<DataModel::Cfg::StudyInfo> readStudyAgain(
        DataModel::Cfg::MongoConnection& connection, DataModel::Cfg::Database& into,
        DataModel::Cfg::StudyInfo& readBefore, bool storedBefore,
        const DataModel::Cfg::HeldStudyLock& held);

    // Steps of the version commands. Each answers false with the request's reply set.
    // The capture server's consent for the protocol at the access level.
    bool authorize(const std::string& protocolId, int accessLevel, std::string& recordId,
                   EdcConnector::Status& status);
    // A user, an acceptable database name, the study stored there (protocolId gets its name) and
    // the capture server's consent; mappedOnly: the capture server must also map the protocol
    // to this very database.
    bool authorizeStoredStudy(const std::string& studyId, int accessLevel, bool mappedOnly,
                              std::string& protocolId, EdcConnector::Status& status);
    // The working objects of a copy or synchronization, with the study database's lock.
    struct SourceVersion;
    // The steps copy and synchronization share: the stored study's authorization, the study
    // item (500 with missingStudy and the study id when none is stored), a free name, readFirst
    // (when given: what the command reads before the lock), then under the lock the name again
    // and the source version, with its audit entries as trail says. Null when a step refused,
    // with the reply set.
    std::unique_ptr<SourceVersion> openSourceVersion(
        const std::string& studyId, const std::string& versionId, const std::string& newName,
        const std::string& missingStudy, std::string& protocolId, EdcConnector::Status& status,
        DataModel::Cfg::AuditTrail trail, const std::function<bool(SourceVersion&)>& readFirst);
    // The authorization of the removal of a whole study: as authorizeStoredStudy at the delete
    // level where the study document names the protocol; where it cannot (the database holds
    // none, or one without a name), the capture server's study list must offer the session a
    // study mapped to this database with the right to change it.
    bool authorizeStudyRemoval(const std::string& studyId, EdcConnector::Status& status);
    // 403 for a name that Database::isAcceptableName refuses.
    bool acceptStudyDatabase(const std::string& name);
    // The same, and 403 also for a name other than its normalized form (the stored name).
    bool acceptStoredStudyName(const std::string& studyId);
    // 403 "Duplicate names for versions are not allowed" when the name is taken: before the
    // study's lock (isNameTakenBeforeLock), or under it (held) once its unfinished versions are
    // erased (isNameTakenAfterErasingUnfinished).
    bool isFreeNameBeforeLock(DataModel::Cfg::MongoConnection& connection,
                              const DataModel::Cfg::StudyInfo& study,
                              const std::string& versionName);
    bool isFreeNameAfterErasingUnfinished(DataModel::Cfg::MongoConnection& connection,
                                          const DataModel::Cfg::StudyInfo& study,
                                          const std::string& versionName,
                                          const DataModel::Cfg::HeldStudyLock& held);
    bool refuseDuplicateName();
    // The stored version versionId with all its items (its audit entries as trail says), loaded
    // into database; 404 when no version of that id is stored.
    bool loadStoredVersion(DataModel::Cfg::MongoConnection& connection,
                           DataModel::Cfg::Database& database, const std::string& versionId,
                           std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                           DataModel::Cfg::AuditTrail trail);
    // Whether the study lists the version or a version document of that id is stored (its
    // items are not read); 404 otherwise.
    bool isStoredVersion(DataModel::Cfg::MongoConnection& connection,
                         const DataModel::Cfg::StudyInfo& study, const std::string& versionId);
    bool refuseMissingVersion(const std::string& versionId);
    // The audit entries a command adds for its new version: one for the version and one for
    // the study (collection "version", oldName and the version's name, action), then, withItems
    // (an import), one "CREATE" per scheduled event, unscheduled event and widget.
    struct VersionEntries
    {
        std::string oldName;
        std::string action;
        bool withItems;
    };
    // Validates database (validation failures become audit entries named after the user) and
    // stores its new version: true when it was valid and stored, together with the command's
    // audit entries (entries). An invalid version is stored all the same, with an entry that
    // says so but without the command's entries, and answered 500 in the command's words; a
    // failed store leaves nothing of the version behind (or logs that it could not erase it)
    // and answers 500. studyFields: which of the study document's own fields the store sets.
    struct ValidationTexts;
    static const ValidationTexts importTexts;
    static const ValidationTexts copyTexts;
    static const ValidationTexts syncTexts;
    bool validateAndStore(DataModel::Cfg::MongoConnection& connection,
                          DataModel::Cfg::Database& database,
                          const std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                          const std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                          const ValidationTexts& texts, const VersionEntries& entries,
                          DataModel::Cfg::StudyFields studyFields,
                          DataModel::Cfg::StudyDocument studyDocument,
                          const DataModel::Cfg::HeldStudyLock& held, EdcConnector::Status& status);
    // One version of the study, not Published, leaves its list, then the database; an audit
    // entry of the study records it. lastVersionGone: the study lists no version any more (for
    // the study's only version, also the active one, nothing is changed: the caller drops the
    // database).
    bool removeVersion(DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
                       const std::string& versionId, bool& lastVersionGone,
                       const DataModel::Cfg::HeldStudyLock& held);
    // Adds the entries to database, which then stores them with the version's items.
    void addVersionAuditEntries(DataModel::Cfg::Database& database,
                                const std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                                const std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                                const VersionEntries& entries);

    void send(Poco::Net::HTTPServerResponse& response);
    void audit(const char* outcome, const std::string& info);
    static Poco::JSON::Object::Ptr statusObject(const EdcConnector::Status& callStatus);

    Poco::Logger& logger;
    DataModel::AuditLog::AuditLog* auditLog;
    JsonApiHelper jsonApi;
    std::string basePath;
    std::shared_ptr<EdcConnector::ConfigInterface> configInterface;
    std::string dbHost;
    int dbPort;
    SessionToken sessionToken;
    std::size_t baseSegmentCount = 0;

    std::string command;
    std::string method;
    std::string sessionId;
    std::string userName;
    std::string uri;
    RequestReader::Pairs queryParameters;
    // The names of the query parameters the command read, for the audit record.
    std::vector<std::string> readParameters;
    Poco::Dynamic::Struct<std::string> body;
    // The members of the body's "data" that the command read, for the audit record.
    Poco::Dynamic::Struct<std::string> readData;
    Poco::JSON::Object::Ptr reply;
    int status = 200;
    // The Content-Type names no JSON: answered 415, audited as a request that was not resolved.
    bool unsupportedType = false;
    // The study list has written its JSON:API reply itself.
    bool replied = false;
};
