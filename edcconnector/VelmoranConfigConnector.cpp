/*
 * Carries out session and study requests to the capture server and reads a study's design into a
 * database. The request methods build on adminRequest or sessionRequest and hand communicate one
 * callback for a good reply and one from refusal for a failure. The design methods go through
 * import, and finish then describes the version and adds it to the study. Synchronizing takes two
 * steps, readSyncDesign and then mergeStoredVersion, which must run in that order on one object
 * because syncStart_ links them.
 */
#include "edcconnector/VelmoranConfigConnector.h"

#include <Poco/DateTime.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>

#include "datamodel/Database.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "edcconnector/VelmoranStudyImporter.h"
#include "edcconnector/VelmoranStudySynchronizer.h"

namespace EdcConnector
{

namespace
{

const std::string kNotAuthorized = "You are not authorized to perform the requested action.";
// Requested by both validate and getStudies, which read CanChangeStudyDesign from the reply, so
// that name has to stay in the list.
const std::string kStudyFields = "protocol-id,CanChangeStudyDesign";

std::string context(const std::string& operation)
{
    return "VelmoranConfigConnector::EdcConnector::VelmoranConfigConnector::" + operation;
}

}  // namespace

VelmoranConfigConnector::VelmoranConfigConnector(const VelmoranConnector::Settings& settings)
    : VelmoranConnector(settings), logger_(Poco::Logger::get("VelmoranConfigConnector"))
{
}

bool VelmoranConfigConnector::login(const std::string& user, const std::string& password,
                                    std::string& sessionId, int& timeout, Status& status)
{
    status.setContext(context("login"));
    VelmoranRequest request = adminRequest("login");
    request.addParameter("userid", user);
    request.addParameter("password", password);
    request.addParameter("language", "en");
    request.addParameter("dateformat", "dmy");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto record = response.recordSet("login")->record("login");
        // Both fields are checked before either is used; the text of a field in error becomes the
        // status message.
        for (const std::string name : {"session-id", "timeout"})
        {
            auto field = record->field(name);
            if (field->isError())
            {
                status.setError(field->text());
                logger_.error(field->text());
                return false;
            }
        }
        // Parsed before sessionId is set: NumberParser throws on text that is no integer, and the
        // caller's sessionId and timeout then stay as they were.
        const int parsedTimeout = Poco::NumberParser::parse(record->field("timeout")->text());
        sessionId = record->field("session-id")->text();
        timeout = parsedTimeout;
        status.setSuccess(Poco::format("'%s' logged in succesfully", user));
        return true;
    };
    return communicate(request, status, onSuccess, refusal(status, "login : "));
}

bool VelmoranConfigConnector::logout(const std::string& sessionId, Status& status)
{
    status.setContext(context("logout"));
    return communicate(
        sessionRequest("logout", sessionId), status, [](VelmoranResponse&) { return true; },
        refusal(status, "logout : "));
}

bool VelmoranConfigConnector::validate(const std::string& sessionId, const std::string& protocolId,
                                       std::string& protocolRecordId, int& accessLevel,
                                       Status& status)
{
    status.setContext(context("validate"));
    // Without a protocol id the capture server's first study would decide.
    if (protocolId.empty())
        return refuse(status);
    VelmoranRequest request = sessionRequest("protocol", sessionId);
    request.addParameter("mode", "r");
    request.addField(kStudyFields);
    request.addFilter("EQ", "protocol-id", protocolId);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        // The study must be offered to this session, for reading too.
        auto record = response.recordSet("Protocol")->record("Protocol");
        if (record->isError())
            return refuse(status);
        // Levels other than change and delete need only the record. For them protocolRecordId
        // keeps the value the caller gave it.
        if (accessLevel != changeAccess && accessLevel != deleteAccess)
            return true;
        if (record->field("CanChangeStudyDesign")->text() != "yes")
            return refuse(status);
        protocolRecordId = record->attribute("id");
        return true;
    };
    return communicate(request, status, onSuccess, refusal(status, "validate : "));
}

// Adds to the map it is given without clearing it, so entries from before the call remain unless a
// study of the same name replaces them.
bool VelmoranConfigConnector::getStudies(const std::string& sessionId,
                                         std::map<std::string, std::string>& studies,
                                         Status& status)
{
    status.setContext(context("getStudies"));
    VelmoranRequest request = sessionRequest("protocol", sessionId);
    request.addParameter("mode", "w");
    request.addField(kStudyFields);
    request.addFilter("EQ", "tavo-enabled", "yes");
    request.addFilter("LOOKUP", "prot-phase", "DEF,EXE,DAT,ANA,FIN");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        return response.recordSet("Protocol")
            ->forEach(
                [&](VelmoranResponse::Record& record, unsigned)
                {
                    // Two record ids that normalize to the same name share one entry, and the
                    // later record's right is the one kept.
                    const std::string name =
                        DataModel::Cfg::Database::normalizeName(record.attribute("id"));
                    studies[name] = record.field("CanChangeStudyDesign")->text();
                    return true;
                });
    };
    return communicate(request, status, onSuccess, refusal(status, "validate : "));
}

bool VelmoranConfigConnector::getStudy(const std::string& sessionId, const std::string& protocolId,
                                       const std::string&, const std::string& versionName,
                                       DataModel::Cfg::Database& database, Status& status)
{
    const Poco::Timestamp start;
    std::shared_ptr<DataModel::Cfg::StudyVersion> version;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // Widgets are created here, unlike in readSyncDesign. version and study are still null until
    // import succeeds, so finish must not run after a failure.
    if (!import(sessionId, protocolId, versionName, true, database, status, version, study))
        return false;
    status.setContext(context("getStudy"));
    // elapsed counts microseconds, so 2500000 is reported as "2500ms"; %? accepts whichever
    // integer type the division yields.
    status.setSuccess(Poco::format("Velmoran import: %?ims", start.elapsed() / 1000));
    finish("Imported from Velmoran on: ", version, study);
    return true;
}

bool VelmoranConfigConnector::syncStudy(const std::string& sessionId, const std::string& protocolId,
                                        const std::string& user, const std::string& versionName,
                                        DataModel::Cfg::Database& stored,
                                        DataModel::Cfg::Database& database, Status& status)
{
    // The && keeps a failed read from being merged: mergeStoredVersion is not called then, and
    // status holds what the read left.
    return readSyncDesign(sessionId, protocolId, versionName, database, status) &&
           mergeStoredVersion(user, versionName, stored, database, status);
}

bool VelmoranConfigConnector::readSyncDesign(const std::string& sessionId,
                                             const std::string& protocolId,
                                             const std::string& versionName,
                                             DataModel::Cfg::Database& database, Status& status)
{
    std::shared_ptr<DataModel::Cfg::StudyVersion> version;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // Set before the import, so that the time mergeStoredVersion reports covers the read, the
    // merge and whatever the caller does between them.
    syncStart_ = Poco::Timestamp();
    // version and study only satisfy import's signature here; mergeStoredVersion looks both up
    // again in database.
    if (!import(sessionId, protocolId, versionName, false, database, status, version, study))
        return false;
    status.setContext(context("syncStudy"));
    return true;
}

bool VelmoranConfigConnector::mergeStoredVersion(const std::string& user,
                                                 const std::string& versionName,
                                                 DataModel::Cfg::Database& stored,
                                                 DataModel::Cfg::Database& database, Status& status)
{
    // Set here too because this step can be called without syncStudy; both steps report under the
    // same operation name.
    status.setContext(context("syncStudy"));
    VelmoranStudySynchronizer synchronizer;
    if (!synchronizer.synchronize(user, stored, database, status))
        return false;
    status.setSuccess(Poco::format("Velmoran synchronization: %?ims", syncStart_.elapsed() / 1000));
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // The visitor keeps the study info it is handed; if there is none, study stays null and the
    // check below throws.
    database.forEachStudyInfo(
        [&](auto& item)
        {
            study = item;
            return false;
        });
    // versionName must name a version that database holds once the merge is done; otherwise the
    // method throws instead of returning false.
    const auto version = database.findStudyVersionByName(versionName);
    if (!study || !version)
        throw Poco::NotFoundException("the synchronized version is not in its database");
    finish("Synchronized with Velmoran on: ", version, study);
    return true;
}

bool VelmoranConfigConnector::import(const std::string& sessionId, const std::string& protocolId,
                                     const std::string& versionName, bool createWidgets,
                                     DataModel::Cfg::Database& database, Status& status,
                                     std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                                     std::shared_ptr<DataModel::Cfg::StudyInfo>& study)
{
    VelmoranStudyImporter importer(*this, settings().dtpPath, sessionId, status);
    importer.setCreateWidgets(createWidgets);
    if (!importer.requestStudy(protocolId, versionName, database))
        return false;
    // The importer ends with this call, so its results are handed out as shared pointers. After a
    // failure both arguments are left as they were.
    version = importer.studyVersion();
    study = importer.studyInfo();
    return true;
}

void VelmoranConfigConnector::finish(const std::string& note,
                                     const std::shared_ptr<DataModel::Cfg::StudyVersion>& version,
                                     const std::shared_ptr<DataModel::Cfg::StudyInfo>& study)
{
    const Poco::DateTime now;  // UTC
    // Zero padding gives fixed widths: month 3 and hour 7 become 03 and 07. The text carries no
    // zone mark.
    const std::string description =
        note + Poco::format("%d-%02d-%02dT%02d:%02d:%02d", now.year(), now.month(), now.day(),
                            now.hour(), now.minute(), now.second());
    logger_.information(description);
    // Neither pointer is checked here: getStudy relies on import's success, mergeStoredVersion on
    // its own null check.
    version->setDescription(description);
    study->addVersion(version);
}

VelmoranRequest VelmoranConfigConnector::adminRequest(const std::string& name) const
{
    VelmoranRequest request(settings().dtpPath);
    request.addParameter("name", name);
    return request;
}

VelmoranRequest VelmoranConfigConnector::sessionRequest(const std::string& name,
                                                        const std::string& sessionId) const
{
    VelmoranRequest request = adminRequest(name);
    request.addParameter("session", sessionId);
    return request;
}

VelmoranConnector::Callback VelmoranConfigConnector::refusal(Status& status,
                                                             const std::string& prefix)
{
    // Holds status by reference and this as a pointer, so the callback must not outlive either.
    // The prefix is copied because callers pass a temporary made from a literal.
    return [this, &status, prefix](VelmoranResponse& response)
    {
        readErrorMessage(response, status, prefix);
        return false;
    };
}

// The result is always false, so that a caller can set the refusal and leave in one statement.
bool VelmoranConfigConnector::refuse(Status& status)
{
    status.setCode(Status::notAuthorized);
    status.setMessage(kNotAuthorized);
    return false;
}

}  // namespace EdcConnector
