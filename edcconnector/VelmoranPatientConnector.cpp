// The patient connector's exchange frame and its account operations.

#include "edcconnector/VelmoranPatientConnector.h"

#include <Poco/Format.h>

#include <algorithm>
#include <utility>

#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"

namespace EdcConnector
{
namespace
{

// Runs the account operations of a patient's enlistment and the exchange frame beneath them. An
// operation asks the capture server through the request methods, whose refusals come back in the
// status, and where a study is involved it then compares the protocol id from the reply with study
// items read from MongoDB. The outcome travels in the bool and the status together. Callers' study
// outputs are written only after every check has passed.
const std::string kAlreadyActivated = "enlistment is already activated.";
const std::string kUnknownStudy = "enlistment points to unknown study.";
const std::string kForeignStudy = "study does not belong to the patient";

}  // namespace

// The logger has the name that context() puts first, so status contexts and log lines match. The
// base class keeps a private logger of its own.
VelmoranPatientConnector::VelmoranPatientConnector(const VelmoranConnector::Settings& settings,
                                                   ExtensionLookup extensionOf)
    : VelmoranConnector(settings),
      logger_(Poco::Logger::get("VelmoranPatientConnector")),
      extensionOf_(std::move(extensionOf))
{
}

std::string VelmoranPatientConnector::context(const std::string& operation)
{
    // The class name appears twice because the logger's name comes before the qualified name:
    // "activate" gives
    // "VelmoranPatientConnector::EdcConnector::VelmoranPatientConnector::activate".
    return "VelmoranPatientConnector::EdcConnector::VelmoranPatientConnector::" + operation;
}

VelmoranRequest VelmoranPatientConnector::patientRequest(const std::string& name,
                                                         const std::string& mode,
                                                         const std::string& patientId,
                                                         const std::string& password) const
{
    VelmoranRequest request(settings().tavoPath);
    request.addParameter("name", name);
    if (!mode.empty())
        request.addParameter("mode", mode);
    request.addParameter("pid", patientId);
    request.addParameter("pwd", password);
    return request;
}

// The failure callback runs only when the capture server has answered, so refused stays false when
// the transport fails. activate relies on that difference. The callbacks capture locals by
// reference, which holds because communicate runs them before it returns.
bool VelmoranPatientConnector::exchange(const VelmoranRequest& request, Status& status,
                                        const Callback& onSuccess, const std::string& prefix,
                                        bool* refused)
{
    if (refused != nullptr)
        *refused = false;
    auto onFailure = [&](VelmoranResponse& response)
    {
        if (refused != nullptr)
            *refused = true;
        readErrorMessage(response, status, prefix);
        return false;
    };
    return communicate(request, status, onSuccess, onFailure);
}

bool VelmoranPatientConnector::found(VelmoranResponse::Element& element, Status& status)
{
    if (!element.isError())
        return true;
    // For a missing element, text() is the lookup's error message and not a value.
    return fail(status, element.text());
}

// Returns false so that callers can end with "return fail(...)".
bool VelmoranPatientConnector::fail(Status& status, const std::string& message)
{
    status.setError(message);
    logger_.error(message);
    return false;
}

// Three steps in fixed order: set the password, read the protocol id with it, then find the study
// database. The password stays set at the capture server when a later step fails, so a repeated
// call is refused at the first step and goes on through validation with the same password.
bool VelmoranPatientConnector::activate(const std::string& patientId, const std::string& password,
                                        std::string& studyDatabase,
                                        std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                                        Status& status)
{
    status.setContext(context("activate"));
    bool refused = false;
    if (!changePasswordRequest(patientId, "", password, status, &refused))
    {
        // Only a refusal tells that a password is set; an exchange that failed keeps its status.
        if (!refused)
            return false;
        // An enlistment whose first activation failed after its password was set activates
        // again with that password; any other refusal stands.
        bool validateRefused = false;
        // A refused validation means another password is in place and gives the "already
        // activated" message. A validation that got no answer returns false with the status of
        // that exchange.
        if (!validateRequest(patientId, password, status, &validateRefused))
            return validateRefused ? fail(status, kAlreadyActivated) : false;
        status.setSuccess("");
    }
    // The next exchange resets the status, so the message of the password step is kept here and
    // put back at the end.
    const Status passwordSet = status;
    std::string protocolId;
    if (!requestProtocol(patientId, password, protocolId, status))
        return false;
    std::shared_ptr<DataModel::Cfg::StudyInfo> found;
    const std::string database = findStudyDatabase(protocolId, found);
    if (database.empty())
        return fail(status, kUnknownStudy);
    // Both outputs are assigned together after the last check, so a failed activation leaves the
    // caller's values as they were.
    studyDatabase = database;
    study = found;
    status.set(Status::success, passwordSet.getMessage());
    return true;
}

std::string VelmoranPatientConnector::findStudyDatabase(
    const std::string& protocolId, std::shared_ptr<DataModel::Cfg::StudyInfo>& found)
{
    // A study item without "protocol-id" reads as "" below, so an empty id would match the first
    // such study.
    if (protocolId.empty())
        return "";
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    for (const std::string& name : connection.listDatabaseNames())
    {
        std::string reason;
        // The name is checked before a Database is made from it. Names that fail are skipped, and
        // the reason text is not used.
        if (!DataModel::Cfg::Database::isAcceptableName(name, reason))
            continue;
        DataModel::Cfg::Database database(name);
        auto study = DataModel::Cfg::StudyInfo::create(&database);
        if (connection.loadSingleItem(*study) == 0)
            continue;
        if (study->edcInformation("protocol-id", "") == protocolId)
        {
            found = study;
            return name;
        }
    }
    return "";
}

// The status already holds the refusal or transport error from requestValidate; only the log line
// is added here.
bool VelmoranPatientConnector::validate(const std::string& patientId, const std::string& password,
                                        Status& status)
{
    status.setContext(context("validate"));
    if (requestValidate(patientId, password, status))
        return true;
    logger_.error(status.getMessage());
    return false;
}

bool VelmoranPatientConnector::validateStudy(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::shared_ptr<DataModel::Cfg::StudyInfo>& study, Status& status)
{
    status.setContext(context("validateStudy"));
    std::string protocolId;
    if (!requestProtocol(patientId, password, protocolId, status))
    {
        logger_.error(status.getMessage());
        return false;
    }
    return ownsStudy(protocolId, studyId, versionId, study, status);
}

// The study must pass every test: an acceptable name, a stored study item, the same protocol id
// and a listed version. With versions "v1" and "v2" stored, "v3" fails even if the protocol id
// matches, and study stays untouched.
bool VelmoranPatientConnector::ownsStudy(const std::string& protocolId, const std::string& studyId,
                                         const std::string& versionId,
                                         std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                                         Status& status)
{
    std::string reason;
    if (!protocolId.empty() && DataModel::Cfg::Database::isAcceptableName(studyId, reason))
    {
        DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
        DataModel::Cfg::Database database(studyId);
        auto stored = DataModel::Cfg::StudyInfo::create(&database);
        const bool found = connection.loadSingleItem(*stored) > 0;
        const std::vector<std::string>& versions = stored->versionIds();
        if (found && stored->edcInformation("protocol-id", "") == protocolId &&
            std::find(versions.begin(), versions.end(), versionId) != versions.end())
        {
            study = stored;
            return true;
        }
    }
    // One status and one log line cover all causes, so neither tells which test failed.
    status.set(Status::notAuthorized, kForeignStudy);
    logger_.error(kForeignStudy);
    return false;
}

bool VelmoranPatientConnector::changePassword(const std::string& patientId,
                                              const std::string& oldPassword,
                                              const std::string& newPassword, Status& status)
{
    status.setContext(context("changePassword"));
    return requestChangePassword(patientId, oldPassword, newPassword, status);
}

bool VelmoranPatientConnector::getInfo(const std::string& patientId, const std::string& password,
                                       const std::string& field, std::string& value, Status& status)
{
    // Only setInfo needs the record id; it is dropped here.
    std::string recordId;
    return requestInfo(patientId, password, field, value, recordId, status);
}

bool VelmoranPatientConnector::getEnlistmentInfo(const std::string& patientId,
                                                 const std::string& password,
                                                 std::string& subjectId, std::string& subjectNumber,
                                                 Status& status)
{
    return requestEnlistmentInfo(patientId, password, subjectId, subjectNumber, status);
}

bool VelmoranPatientConnector::setInfo(const std::string& patientId, const std::string& password,
                                       const std::string& field, std::string& value, Status& status)
{
    status.setContext(context("setInfo"));
    std::string oldValue;
    std::string recordId;
    // The old text and the record id must come from this read. If it fails, nothing is written.
    if (!requestInfo(patientId, password, field, oldValue, recordId, status))
        return false;
    VelmoranRequest request = patientRequest("subject", "u", patientId, password);
    request.addField(field);
    // Both records carry the same id and differ in their state: changing "A" to "B" sends "B" as
    // "new" and "A" as "old".
    request.addRecord("subject", recordId, "new")->addField(field, value);
    request.addRecord("subject", recordId, "old")->addField(field, oldValue);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto written = response.field(field);
        // Without this check, the lookup's error text would replace the caller's value. A false
        // from here comes after the capture server reported success, so it does not mean that the
        // change was refused.
        if (!found(*written, status))
            return false;
        // The caller gets the text the capture server reports, which may differ from the text
        // sent.
        value = written->text();
        return true;
    };
    return exchange(request, status, onSuccess, "subject : ");
}

}  // namespace EdcConnector
