// The version commands of ConfigConnector: import a study from the capture server, copy and
// synchronize a stored version, remove a version or a whole study.
//
// Every command that changes a study database works under the database's StudyDatabaseLock
// (across instances), from its check for a free version name (or its load of the version to
// remove) to its last write. What it reads of the capture server (the authorization, an
// import's or sync's design) comes before the lock, so that the lock guards the store alone;
// under it the study is read again and the name checked again. A new version is stored with
// its storing mark before the study document lists it, and the list changes by one atomic
// update (MongoConnection::storeNewVersion, unlistVersion). The command's audit entries about
// the new version are items of it: they go into MongoDB with the version's items, collection
// by collection ("audit-log" last), before the study's list changes, and are erased with them
// when a write fails. A version stored with the mark but never listed (the service or MongoDB
// went away in between) is erased by the next command that makes a version of its name.

#include <Poco/Format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "connectors/ConfigConnector.h"
#include "connectors/StudyDatabaseLease.h"
#include "connectors/StudyDatabaseLock.h"
#include "connectors/VersionRules.h"
#include "datamodel/AuditEntry.h"
#include "datamodel/AuditLog.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"

using DataModel::Cfg::Database;
using DataModel::Cfg::MongoConnection;
using DataModel::Cfg::StudyInfo;
using DataModel::Cfg::StudyVersion;
using EdcConnector::ConfigInterface;
using EdcConnector::Status;

// What a copy or synchronization works on; lock holds the study database's lock from when the
// command has read what it reads outside it.
struct ConfigConnector::SourceVersion
{
    SourceVersion(const std::string& studyId, const std::string& host, int port)
        : connection(host, port),
          studyDatabase(studyId),
          study(StudyInfo::create(&studyDatabase)),
          source(std::make_unique<Database>(studyId))
    {
    }

    std::unique_ptr<StudyDatabaseLock> lock;
    MongoConnection connection;
    // The stored study item, for a synchronization also the new version.
    Database studyDatabase;
    std::shared_ptr<StudyInfo> study;
    // The stored version with all its items; a synchronization lets go of it once merged.
    std::unique_ptr<Database> source;
    std::shared_ptr<StudyVersion> sourceVersion;
};

// How a command words a validation that failed, for its reply and the version's audit entry:
// the reply is the entry's text, then storedSeparator (and, withStatusMessage, the call
// status's message) when the version was stored, or failedSeparator and "storage failed".
struct ConfigConnector::ValidationTexts
{
    std::string invalid;
    std::string storedSeparator;
    bool withStatusMessage;
    std::string failedSeparator;
};

namespace
{
const std::string kNotAuthorized = "You are not authorized to perform the requested action.";
const std::string kIncomplete = "Validation failed (incomplete)";
}  // namespace

const ConfigConnector::ValidationTexts ConfigConnector::importTexts{"Validation failed. (see log)",
                                                                    "", false, "; "};
const ConfigConnector::ValidationTexts ConfigConnector::copyTexts{"Validation failed.", " ", true,
                                                                  " "};
const ConfigConnector::ValidationTexts ConfigConnector::syncTexts{"Validation failed.", " ", false,
                                                                  " "};

void ConfigConnector::importStudy()
{
    if (!requireUser())
        return;
    const std::string protocolId = dataText("study-id");
    const std::string newName = dataText("study-name");
    // An empty protocol id would be authorized by whichever study the capture server lists first.
    if (protocolId.empty() || newName.empty())
    {
        setError(400,
                 std::string(protocolId.empty() ? "study-id" : "study-name") + " has no value");
        return;
    }
    EdcConnector::Status status;
    std::string recordId;
    if (!authorize(protocolId, ConfigInterface::changeAccess, recordId, status) ||
        !acceptStudyDatabase(recordId))
        return;

    // The design is read before the study's lock is taken, so that however long the capture
    // server takes, no other write of the study waits for it; under the lock the name is
    // checked again and the version stored.
    Database target(recordId);
    MongoConnection connection(dbHost, dbPort);
    auto study = StudyInfo::create(&target);
    const bool studyStored = connection.loadSingleItem(*study) != 0;
    if (!isFreeNameBeforeLock(connection, *study, newName))
        return;
    // The capture server maps the protocol to this database, so its study is this protocol's,
    // whatever name its stored document holds; the import writes the capture server's again.
    study->setName(protocolId);
    if (!configInterface->getStudy(sessionId, protocolId, userName, newName, target, status))
    {
        setErrorFromStatus(status);
        return;
    }
    const auto version = target.findStudyVersionByName(newName);
    const StudyDatabaseLock lock(target.name(), dbHost, dbPort);
    Database current(target.name());
    if (!isFreeNameAfterErasingUnfinished(
            connection, *readStudyAgain(connection, current, *study, studyStored, lock), newName,
            lock))
        return;
    if (!validateAndStore(connection, target, study, version, importTexts,
                          {"", "CREATE (IMPORT)", true},
                          DataModel::Cfg::StudyFields::fromCaptureServer,
                          studyStored ? DataModel::Cfg::StudyDocument::stored
                                      : DataModel::Cfg::StudyDocument::first,
                          lock, status))
        return;
    setSuccess(Poco::format("Imported '%s.%s'", protocolId, version->id()), target.name(),
               version->id());
}

void ConfigConnector::copyOrSync(bool copy)
{
    std::string studyId;
    std::string versionId;
    std::string newName;
    if (!requireParameter("study-id", studyId) || !requireParameter("version-id", versionId) ||
        !requireParameter("to", newName))
        return;
    if (copy)
        copyVersion(studyId, versionId, newName);
    else
        syncVersion(studyId, versionId, newName);
}

void ConfigConnector::copyVersion(const std::string& studyId, const std::string& versionId,
                                  const std::string& newName)
{
    EdcConnector::Status status;
    std::string protocolId;
    const auto work = openSourceVersion(studyId, versionId, newName, "faild to load ", protocolId,
                                        status, DataModel::Cfg::AuditTrail::whole, nullptr);
    if (!work)
        return;
    auto& sourceVersion = *work->sourceVersion;
    const std::string oldName = sourceVersion.name();
    sourceVersion.setName(newName);
    const auto copy = Database::clone(*work->source);
    sourceVersion.setName(oldName);
    copy->addStudyInfo(work->study);
    const auto version = copy->findStudyVersionByName(newName);
    work->study->addVersion(version);
    if (!validateAndStore(work->connection, *copy, work->study, version, copyTexts,
                          {oldName, "CREATE (COPY)", false}, DataModel::Cfg::StudyFields::kept,
                          DataModel::Cfg::StudyDocument::stored, *work->lock, status))
        return;
    setSuccess(
        Poco::format("Copied '%s.%s' to '%s.%s'", studyId, versionId, studyId, version->id()),
        studyId, version->id());
}

void ConfigConnector::syncVersion(const std::string& studyId, const std::string& versionId,
                                  const std::string& newName)
{
    EdcConnector::Status status;
    std::string protocolId;
    // The design is read before the lock, the stored version loaded and merged under it. The
    // merge makes every widget anew, so the stored widgets' audit entries are not loaded.
    const auto readDesign = [&](SourceVersion& work)
    {
        if (configInterface->readSyncDesign(sessionId, protocolId, newName, work.studyDatabase,
                                            status))
            return true;
        setErrorFromStatus(status);
        return false;
    };
    const auto work =
        openSourceVersion(studyId, versionId, newName, "Failed to load ", protocolId, status,
                          DataModel::Cfg::AuditTrail::withoutWidgets, readDesign);
    if (!work)
        return;
    Database& target = work->studyDatabase;
    if (!configInterface->mergeStoredVersion(userName, newName, *work->source, target, status))
    {
        setErrorFromStatus(status);
        return;
    }
    // The new version holds copies of what it keeps of the stored one, whose items go before
    // the new version's documents are made: these then take the memory the items leave.
    const std::string sourceName = work->sourceVersion->name();
    work->sourceVersion.reset();
    work->source.reset();
    const auto version = target.findStudyVersionByName(newName);
    if (!validateAndStore(work->connection, target, work->study, version, syncTexts,
                          {sourceName, "CREATE (SYNC)", false},
                          DataModel::Cfg::StudyFields::fromCaptureServer,
                          DataModel::Cfg::StudyDocument::stored, *work->lock, status))
        return;
    setSuccess(
        Poco::format("Synchronized '%s.%s' to '%s.%s'", studyId, versionId, studyId, version->id()),
        studyId, version->id());
}

std::unique_ptr<ConfigConnector::SourceVersion> ConfigConnector::openSourceVersion(
    const std::string& studyId, const std::string& versionId, const std::string& newName,
    const std::string& missingStudy, std::string& protocolId, EdcConnector::Status& status,
    DataModel::Cfg::AuditTrail trail, const std::function<bool(SourceVersion&)>& readFirst)
{
    if (!authorizeStoredStudy(studyId, ConfigInterface::changeAccess, true, protocolId, status))
        return nullptr;
    auto work = std::make_unique<SourceVersion>(studyId, dbHost, dbPort);
    if (work->connection.loadSingleItem(*work->study) == 0)
    {
        setError(500, missingStudy + studyId);
        return nullptr;
    }
    // A version id the study does not hold is answered before the capture server is read for
    // it (a sync's whole design); under the lock the version is loaded again.
    if (!isFreeNameBeforeLock(work->connection, *work->study, newName) ||
        (readFirst &&
         (!isStoredVersion(work->connection, *work->study, versionId) || !readFirst(*work))))
        return nullptr;
    work->lock = std::make_unique<StudyDatabaseLock>(studyId, dbHost, dbPort);
    Database current(studyId);
    if (!isFreeNameAfterErasingUnfinished(
            work->connection,
            *readStudyAgain(work->connection, current, *work->study, true, *work->lock), newName,
            *work->lock))
        return nullptr;
    if (!loadStoredVersion(work->connection, *work->source, versionId, work->sourceVersion, trail))
        return nullptr;
    return work;
}

void ConfigConnector::remove()
{
    std::string studyId;
    std::string versionId;
    if (requireParameter("study-id", studyId) && requireParameter("version-id", versionId))
        removeStudyVersion(studyId, versionId);
}

void ConfigConnector::removeStudyVersion(const std::string& studyId, const std::string& versionId)
{
    EdcConnector::Status status;
    std::string protocolId;
    bool dropStudy = versionId == "all";
    if (dropStudy ? !authorizeStudyRemoval(studyId, status)
                  : !authorizeStoredStudy(studyId, ConfigInterface::deleteAccess, false, protocolId,
                                          status))
        return;
    const StudyDatabaseLock lock(studyId, dbHost, dbPort);
    MongoConnection connection(dbHost, dbPort);
    if (!dropStudy && !removeVersion(connection, studyId, versionId, dropStudy, lock))
        return;
    if (dropStudy)
    {
        if (!connection.dropDatabase(studyId, lock))
        {
            setError(500, Poco::format("Failed to remove: '%s'", studyId));
            return;
        }
        logger.information(
            Poco::format("Database '%s | %s' dropped", connection.address(), studyId));
        auditLog->logErasure(userName, studyId, "", "removed with every version");
    }
    setSuccess(Poco::format("%s '%s.%s'", std::string("remove"), studyId, versionId), studyId,
               versionId);
}

bool ConfigConnector::removeVersion(MongoConnection& connection, const std::string& studyId,
                                    const std::string& versionId, bool& lastVersionGone,
                                    const DataModel::Cfg::HeldStudyLock& held)
{
    Database studyCopy(studyId);
    auto study = StudyInfo::create(&studyCopy);
    if (connection.loadSingleItem(*study) == 0)
    {
        setError(500, Poco::format("Failed to load: '%s'", studyId));
        return false;
    }
    Database versionCopy(studyId);
    std::shared_ptr<StudyVersion> version;
    // Every item, so that all of them are erased.
    if (!loadStoredVersion(connection, versionCopy, versionId, version,
                           DataModel::Cfg::AuditTrail::whole))
        return false;
    // The study's only version goes with the whole database, also when it is the active one;
    // the active version among others stays, as the study would be left naming none.
    const bool onlyVersion = study->versionIds() == std::vector<std::string>{version->currentId()};
    const VersionRules::Refusal refusal = VersionRules::refuseRemoval(
        studyId, version->currentId(), version->state() == "Published",
        !onlyVersion && study->activeVersionId() == version->currentId());
    if (refusal.status != 0)
    {
        setError(refusal.status, refusal.message);
        return false;
    }
    if (onlyVersion)
    {
        // Nothing is unlisted or erased first: a drop that fails leaves the study as it was.
        lastVersionGone = true;
        return true;
    }
    study->removeVersion(version);
    // The entry alone: the study document's list changes by its own update.
    Database entries(studyId);
    entries.addAuditEntry(DataModel::Cfg::AuditEntry::createLinked(
        &studyCopy, userName, Poco::format("DELETE version '%s'.", version->name()), study));
    // Its items before its version document: a removal cut short in between is repeated under
    // the version's id, which still loads.
    if (!connection.unlistVersion(*study, version->currentId(), held) ||
        !connection.storeDatabase(entries) || !connection.eraseStoredVersion(versionCopy, held))
    {
        setError(500, Poco::format("Failed to remove: '%s'", studyId));
        return false;
    }
    auditLog->logErasure(userName, studyId, versionId,
                         Poco::format("the version '%s', removed", version->name()));
    lastVersionGone = study->versionCount() == 0;
    return true;
}

struct ConfigConnector::VersionsOfName
{
    bool taken = false;
    std::vector<MongoConnection::NamedVersion> unfinished;
};

ConfigConnector::VersionsOfName ConfigConnector::findVersionsOfName(MongoConnection& connection,
                                                                    const StudyInfo& study,
                                                                    const std::string& versionName)
{
    const std::vector<std::string>& listed = study.versionIds();
    VersionsOfName found;
    for (const auto& version : connection.versionsNamed(study.databaseName(), versionName))
    {
        const bool isListed = std::find(listed.begin(), listed.end(), version.id) != listed.end();
        // An unlisted version without the mark was not left by a store cut short (an older
        // release may have kept it so): it is kept, and its name is taken. So is the active
        // version's, whatever it carries.
        if (isListed || version.storingMark.empty() || version.id == study.activeVersionId())
            found.taken = true;
        else
            found.unfinished.push_back(version);
    }
    return found;
}

bool ConfigConnector::isNameTakenBeforeLock(MongoConnection& connection, const StudyInfo& study,
                                            const std::string& versionName)
{
    // Before the lock the name counts as taken only where nothing is left to erase, so that a
    // command of the name still comes to the check under the lock that erases it.
    const VersionsOfName found = findVersionsOfName(connection, study, versionName);
    return found.taken && found.unfinished.empty();
}

bool ConfigConnector::isNameTakenAfterErasingUnfinished(MongoConnection& connection,
                                                        const StudyInfo& study,
                                                        const std::string& versionName,
                                                        const DataModel::Cfg::HeldStudyLock& held)
{
    // What an import, copy or sync that was cut short left of a version of this name, also
    // beside a listed version of the name: under the study's lock nothing else is storing it.
    const VersionsOfName found = findVersionsOfName(connection, study, versionName);
    for (const auto& version : found.unfinished)
    {
        if (!connection.eraseUnfinishedVersion(study.databaseName(), version.id, held))
            throw Poco::IOException(
                Poco::format("the unfinished version '%s' of '%s' could not be erased", version.id,
                             study.databaseName()));
        auditLog->logErasure(userName, study.databaseName(), version.id,
                             Poco::format("the unfinished version '%s', stored in part and "
                                          "never listed: %s",
                                          versionName, version.storingMark));
    }
    return found.taken;
}

std::shared_ptr<StudyInfo> ConfigConnector::readStudyAgain(
    MongoConnection& connection, Database& into, StudyInfo& readBefore, bool storedBefore,
    const DataModel::Cfg::HeldStudyLock& held)
{
    held.assertHeldFor(into.name());
    auto current = StudyInfo::create(&into);
    const bool stored = connection.loadSingleItem(*current) != 0;
    // Another command made or removed the study in between (the first import of a new study
    // twice, a removal of the whole study): what was read before the lock no longer fits.
    if (stored != storedBefore || (stored && current->id() != readBefore.id()))
        throw StudyDatabaseLease::busy(into.name());
    return current;
}

bool ConfigConnector::authorize(const std::string& protocolId, int accessLevel,
                                std::string& recordId, EdcConnector::Status& status)
{
    if (configInterface->validate(sessionId, protocolId, recordId, accessLevel, status))
        return true;
    setErrorFromStatus(status);
    return false;
}

bool ConfigConnector::authorizeStoredStudy(const std::string& studyId, int accessLevel,
                                           bool mappedOnly, std::string& protocolId,
                                           EdcConnector::Status& status)
{
    if (!requireUser() || !acceptStoredStudyName(studyId))
        return false;
    protocolId = MongoConnection(dbHost, dbPort).readStudyName(studyId);
    if (protocolId.empty())
    {
        setError(500, "Failed to load " + studyId);
        return false;
    }
    std::string recordId;
    if (!authorize(protocolId, accessLevel, recordId, status))
        return false;
    // The right is the capture server's for the study it maps to its own database; a study
    // document naming that protocol in another database is not covered by it.
    if (mappedOnly && Database::normalizeName(recordId) != Database::normalizeName(studyId))
    {
        status.set(Status::notAuthorized, kNotAuthorized);
        setErrorFromStatus(status);
        return false;
    }
    return true;
}

bool ConfigConnector::authorizeStudyRemoval(const std::string& studyId,
                                            EdcConnector::Status& status)
{
    if (!requireUser() || !acceptStoredStudyName(studyId))
        return false;
    MongoConnection connection(dbHost, dbPort);
    const std::string protocolId = connection.readStudyName(studyId);
    if (protocolId.empty() && !connection.hasDatabase(studyId))
    {
        setError(500, "Failed to load " + studyId);
        return false;
    }
    if (!protocolId.empty())
    {
        // The stored name decides where the capture server maps it to this very database.
        std::string recordId;
        int accessLevel = ConfigInterface::deleteAccess;
        const bool validated =
            configInterface->validate(sessionId, protocolId, recordId, accessLevel, status);
        if (validated && Database::normalizeName(recordId) == Database::normalizeName(studyId))
            return true;
        if (!validated && !status.hasCode(Status::notAuthorized))
        {
            setErrorFromStatus(status);
            return false;
        }
    }
    // No study document tells the protocol (none is stored, it has no name, or the name is no
    // protocol of the capture server mapped here): the right is the capture server's for the
    // study it maps to this very database.
    std::map<std::string, std::string> studies;
    if (!configInterface->getStudies(sessionId, studies, status))
    {
        setErrorFromStatus(status);
        return false;
    }
    const auto study = studies.find(studyId);
    if (study != studies.end() && study->second == "yes")
        return true;
    status.set(Status::notAuthorized, kNotAuthorized);
    setErrorFromStatus(status);
    return false;
}

bool ConfigConnector::acceptStoredStudyName(const std::string& studyId)
{
    if (!acceptStudyDatabase(studyId))
        return false;
    // Under the name it is stored with, as the JSON:API names it: replies, log lines and audit
    // records then name the database as it is.
    const std::string stored = Database::normalizeName(studyId);
    if (studyId == stored)
        return true;
    setError(403, Poco::format("Not a study database: '%s' (database names are normalized: '%s')",
                               studyId, stored));
    return false;
}

bool ConfigConnector::acceptStudyDatabase(const std::string& name)
{
    std::string reason;
    if (Database::isAcceptableName(name, reason))
        return true;
    setError(403, "Not a study database: " + reason);
    return false;
}

bool ConfigConnector::isFreeNameBeforeLock(MongoConnection& connection, const StudyInfo& study,
                                           const std::string& versionName)
{
    return !isNameTakenBeforeLock(connection, study, versionName) || refuseDuplicateName();
}

bool ConfigConnector::isFreeNameAfterErasingUnfinished(MongoConnection& connection,
                                                       const StudyInfo& study,
                                                       const std::string& versionName,
                                                       const DataModel::Cfg::HeldStudyLock& held)
{
    return !isNameTakenAfterErasingUnfinished(connection, study, versionName, held) ||
           refuseDuplicateName();
}

bool ConfigConnector::refuseDuplicateName()
{
    setError(403, VersionRules::duplicateName);
    return false;
}

bool ConfigConnector::loadStoredVersion(MongoConnection& connection, Database& database,
                                        const std::string& versionId,
                                        std::shared_ptr<StudyVersion>& version,
                                        DataModel::Cfg::AuditTrail trail)
{
    version = StudyVersion::create(&database);
    return connection.importVersionById(*version, versionId, trail) ||
           refuseMissingVersion(versionId);
}

bool ConfigConnector::isStoredVersion(MongoConnection& connection, const StudyInfo& study,
                                      const std::string& versionId)
{
    // A listed version is stored (or its load under the lock answers); for another id the
    // version document alone is read, not its items.
    const std::vector<std::string>& listed = study.versionIds();
    if (std::find(listed.begin(), listed.end(), DataModel::storedIdText(versionId)) != listed.end())
        return true;
    Database probe(study.databaseName());
    std::string error;
    return connection.readItemById(versionId, *StudyVersion::create(&probe), error) ||
           refuseMissingVersion(versionId);
}

bool ConfigConnector::refuseMissingVersion(const std::string& versionId)
{
    setError(404, Poco::format("Failed to load version '%s'", versionId));
    return false;
}

bool ConfigConnector::validateAndStore(MongoConnection& connection, Database& database,
                                       const std::shared_ptr<StudyInfo>& study,
                                       const std::shared_ptr<StudyVersion>& version,
                                       const ValidationTexts& texts, const VersionEntries& entries,
                                       DataModel::Cfg::StudyFields studyFields,
                                       DataModel::Cfg::StudyDocument studyDocument,
                                       const DataModel::Cfg::HeldStudyLock& held,
                                       EdcConnector::Status& status)
{
    if (!version)
        throw Poco::NotFoundException("the new version is not in the study database");
    const std::string mark =
        Poco::format("%s by '%s' (%s)", entries.action, userName, StudyDatabaseLease::ownerId());
    // A store that fails erases what it stored of the version again, and that is recorded too.
    const auto erased = [&]
    {
        auditLog->logErasure(
            userName, database.name(), version->id(),
            Poco::format("the new version '%s', stored in part and erased when its store failed",
                         version->name()));
    };
    bool ok = true;
    const bool ranThrough = database.validate(userName, ok, status);
    if (ranThrough && ok)
    {
        addVersionAuditEntries(database, version, study, entries);
        if (connection.storeNewVersion(database, study, version->id(), studyFields, studyDocument,
                                       mark, held, erased))
            return true;
        setError(500, "Storage failed");
        return false;
    }
    // An invalid version is stored all the same, with the entry that says so.
    const std::string text = ranThrough ? texts.invalid : kIncomplete;
    version->addLinkedAuditEntry(userName, text, version);
    if (connection.storeNewVersion(database, study, version->id(), studyFields, studyDocument, mark,
                                   held, erased))
        setError(500, text + texts.storedSeparator +
                          (texts.withStatusMessage ? status.getMessage() : std::string()));
    else
        setError(500, text + texts.failedSeparator + "storage failed");
    return false;
}

void ConfigConnector::addVersionAuditEntries(Database& database,
                                             const std::shared_ptr<StudyVersion>& version,
                                             const std::shared_ptr<StudyInfo>& study,
                                             const VersionEntries& entries)
{
    using DataModel::Cfg::AuditEntry;
    const std::string text = JsonApiHelper::collectionAuditText("version", entries.oldName,
                                                                version->name(), entries.action);
    AuditEntry::createLinked(&database, userName, text, version);
    AuditEntry::createLinked(&database, userName, text, study);
    if (!entries.withItems)
        return;
    const auto created = [&](const auto& item, const std::string& collection)
    {
        AuditEntry::createLinked(
            &database, userName,
            JsonApiHelper::collectionAuditText(collection, "", item->name(), "CREATE"), item);
        return true;
    };
    database.forEachScheduledEvent([&](auto& event) { return created(event, "scheduled-event"); });
    database.forEachUnscheduledEvent([&](auto& event)
                                     { return created(event, "unscheduled-event"); });
    database.forEachWidget([&](auto& widget) { return created(widget, "widget"); });
}
