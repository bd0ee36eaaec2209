// The patient handler's routes of the patient's account and study: activation, password check,
// change and reset, the token's renewal, study, enlistment and user information, and SMS.

#include <Poco/Format.h>
#include <Poco/RegularExpression.h>

#include "connectors/PatientConnector.h"
#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudyVersion.h"
#include "notifier/SmsNotifier.h"

namespace
{
// Both loadActiveStudy, for a study without an active version, and setActivationReply, for
// whatever loadActiveStudy refuses, answer with this text.
const std::string kActiveStudyMissing = std::string("active study") + " missing - [DEBUG]";
}  // namespace

// Activates with the patient id and password from the query, as there is no token yet. Each check
// that fails has set its own error, so the handler just returns. The password is checked before
// the capture server sees it because the reply's token will carry it. The token's study and
// version are still empty here; setActivationReply fills them in.
void PatientConnector::activate()
{
    forbidCaching();
    Token token;
    if (!queryValue(query, "patient-id", token.patientId) ||
        !queryValue(query, "patient-password", token.password) ||
        !checkNewPassword("patient-password", token.password))
        return;
    EdcConnector::Status callStatus;
    std::string studyDatabase;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    if (!patient->activate(token.patientId, token.password, studyDatabase, study, callStatus))
    {
        setError(500, callStatus.getMessage());
        return;
    }
    setActivationReply(token, studyDatabase, *study);
}

void PatientConnector::validate()
{
    Token token;
    if (!parseAuthToken(token))
        return;
    // Starts as the token's password; what queryValue writes replaces it, so the query's password
    // is checked against the token's patient id.
    std::string password = token.password;
    if (!queryValue(query, "patient-password", password))
        return;
    EdcConnector::Status callStatus;
    if (!patient->validate(token.patientId, password, callStatus))
    {
        setError(500, callStatus.getMessage());
        return;
    }
    replyObject()->set("patient-id", token.patientId);
}

// Renews the token: loadOwnStudy checks the one the app holds, then setActivationReply builds
// another with the study's active version. A token made for version A comes back naming version B
// once B is the active one, with the same patient id and password.
void PatientConnector::activeVersion()
{
    forbidCaching();
    Token token;
    if (!parseAuthToken(token))
        return;
    const auto study = loadOwnStudy(token);
    if (!study)
        return;
    setActivationReply(token, token.studyId, *study);
}

void PatientConnector::studyInfo()
{
    Token token;
    if (!parseAuthToken(token))
        return;
    const auto study = loadOwnStudy(token);
    if (!study)
        return;
    // The token's study id doubles as the database name: setActivationReply put the normalized
    // name there. The version loaded is the token's own, which need not be the study's active one.
    DataModel::Cfg::Database database(token.studyId);
    auto version = DataModel::Cfg::StudyVersion::create(&database);
    std::string error;
    if (!DataModel::Cfg::MongoConnection(host, port).loadItemById(*version, token.versionId, error))
    {
        setError(404, error);
        return;
    }
    Poco::JSON::Object::Ptr reply = replyObject();
    reply->set("study-center-name", version->studyCenterName());
    reply->set("study-center-phone", version->studyCenterPhone());
    reply->set("study-description", study->description());
    reply->set("study-id", token.studyId);
    reply->set("study-name", study->name());
    reply->set("version-description", version->description());
    reply->set("version-name", version->name());
}

void PatientConnector::enlistmentInfo()
{
    Token token;
    if (!parseAuthToken(token))
        return;
    std::string subjectId;
    std::string subjectNumber;
    // The lambda fills both strings through its references, so they are read only after succeeded
    // has returned true.
    if (!succeeded(
            [&](EdcConnector::Status& callStatus)
            {
                return patient->getEnlistmentInfo(token.patientId, token.password, subjectId,
                                                  subjectNumber, callStatus);
            }))
        return;
    Poco::JSON::Object::Ptr reply = replyObject();
    reply->set("subject-id", subjectId);
    reply->set("subject-nr", subjectNumber);
}

void PatientConnector::getUserInfo()
{
    Token token;
    std::string field;
    if (!parseAuthToken(token) || !readFieldName(field))
        return;
    std::string value;
    if (succeeded(
            [&](EdcConnector::Status& callStatus) {
                // The reply's single member is named after the requested field: asking for
                // "language" gives an object with the member "language".
                return patient->getInfo(token.patientId, token.password, field, value, callStatus);
            }))
        replyObject()->set(field, value);
}

void PatientConnector::setUserInfo()
{
    Token token;
    std::string field;
    if (!parseAuthToken(token) || !readFieldName(field))
        return;
    // bodyValue throws when the member is missing or null, so the check below meets just the
    // member that is there but empty.
    std::string value = bodyValue("value");
    if (value.empty())
    {
        setError(400, "value has no value");
        return;
    }
    if (succeeded(
            [&](EdcConnector::Status& callStatus) {
                return patient->setInfo(token.patientId, token.password, field, value, callStatus);
            }))
        replyObject()->set(field, value);
}

void PatientConnector::changePassword()
{
    forbidCaching();
    Token token;
    if (parseAuthToken(token))
        changePasswordFrom(token, token.password);
}

// Differs from changePassword in passing an empty old password to the capture server; patient,
// study and version still come from the token.
void PatientConnector::resetPassword()
{
    forbidCaching();
    Token token;
    // The token must be complete, but its password is not the old one.
    if (parseAuthToken(token))
        changePasswordFrom(token, "");
}

// Shared end of changePassword and resetPassword. The token carries the password, so a change
// makes the app's token out of date: the reply brings a new one with the new password and the same
// patient, study and version. Nothing is built until the capture server has accepted the change.
void PatientConnector::changePasswordFrom(const Token& token, const std::string& oldPassword)
{
    const char* const key = "new-password";
    std::string newPassword = bodyValue(key);
    if (newPassword.empty())
    {
        setError(400, std::string(key) + " has no value");
        return;
    }
    // Refused before the capture server is called: a password with ';' accepted there could not be
    // read back from the token built below.
    if (!checkNewPassword(key, newPassword))
        return;
    if (!succeeded(
            [&](EdcConnector::Status& callStatus) {
                return patient->changePassword(token.patientId, oldPassword, newPassword,
                                               callStatus);
            }))
        return;
    const std::string newToken =
        buildAuthToken({token.patientId, newPassword, token.studyId, token.versionId});
    Poco::JSON::Object::Ptr reply = replyObject();
    reply->set("auth-token", newToken);
    reply->set("patient-id", token.patientId);
    reply->set("patient-password", newPassword);
}

// Sends one SMS for a patient whose id and password the capture server confirms. The body is
// looked at after that, in the order type, destination, message, and the first member that fails
// decides the error.
void PatientConnector::notify()
{
    Token token;
    if (!parseAuthToken(token))
        return;
    // Only a patient the capture server knows may have messages sent.
    if (!succeeded([&](EdcConnector::Status& callStatus)
                   { return patient->validate(token.patientId, token.password, callStatus); }))
        return;
    const std::string type = bodyValue("notify-type");
    if (type.empty())
    {
        setError(400, "notify-type has no value");
        return;
    }
    if (type != "sms")
    {
        setError(400, "notify-type unsupported value " + type);
        return;
    }
    const std::string destination = bodyValue("destination");
    if (destination.empty())
    {
        setError(400, "destination has no value");
        return;
    }
    const std::string message = bodyValue("message");
    if (message.empty())
    {
        setError(400, "message has no value");
        return;
    }
    // Comes after the check for an empty destination, so that an empty one is reported as having
    // no value and not as a bad number.
    if (!Notifier::SmsNotifier::isValidDestination(destination))
    {
        setError(400, "destination is not a phone number");
        return;
    }
    std::string result;
    if (notifier->send(destination, message, result))
        setSuccess(result);
    else
        setError(500, result);
}

// Sets the 400 itself, naming the parameter by key, so callers just return on false. Control
// characters are tested first: "abc" followed by a line feed also ends with white space, but gets
// the control character message. An empty password passes both tests; changePasswordFrom refuses
// it beforehand.
bool PatientConnector::checkNewPassword(const char* key, const std::string& password)
{
    if (holdsControlCharacter(password))
    {
        setError(400, std::string(key) + " must not hold control characters");
        return false;
    }
    if (fitsInToken(password))
        return true;
    setError(400, std::string(key) + " must not hold ';' or '=' nor begin or end with white space");
    return false;
}

// Reads the field name from the end of the path and sets the 400 itself. "home-phone_2" passes;
// "a.b" and an empty name do not. The expression is compiled once, on the first call.
bool PatientConnector::readFieldName(std::string& field)
{
    // The name goes into the capture server's lookups by field name.
    static const Poco::RegularExpression fieldName("^[A-Za-z0-9_-]+$");
    field = lastSegment();
    if (fieldName.match(field))
        return true;
    setError(400, "a field name holds only letters, digits, '_' and '-'");
    return false;
}

// Has the capture server check the token's patient, password, study and version together, and
// returns the study it hands over. On refusal the error is set and the result is null, so callers
// return without a reply of their own.
std::shared_ptr<DataModel::Cfg::StudyInfo> PatientConnector::loadOwnStudy(const Token& token)
{
    EdcConnector::Status callStatus;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    if (!patient->validateStudy(token.patientId, token.password, token.studyId, token.versionId,
                                study, callStatus))
    {
        // A refused patient gets 403; another failure of the call counts as the server's and gets
        // 500.
        setError(callStatus.hasCode(EdcConnector::Status::notAuthorized) ? 403 : 500,
                 callStatus.getMessage());
        return nullptr;
    }
    return study;
}

// Finds the id and name of the study's active version. Both outputs are written at the very end,
// so after a false return they hold what the caller put there.
bool PatientConnector::loadActiveStudy(const std::string& studyDatabase,
                                       const DataModel::Cfg::StudyInfo& study,
                                       std::string& versionId, std::string& versionName)
{
    if (!study.hasActiveVersion())
    {
        setError(400, kActiveStudyMissing);
        return false;
    }
    DataModel::Cfg::Database database(studyDatabase);
    auto version = DataModel::Cfg::StudyVersion::create(&database);
    std::string error;
    if (!DataModel::Cfg::MongoConnection(host, port)
             .loadItemById(*version, study.activeVersionId(), error))
    {
        setError(404, error);
        return false;
    }
    versionId = study.activeVersionId();
    versionName = version->name();
    return true;
}

// Takes the token by value because it changes it: loadActiveStudy writes the active version's id
// straight into the copy, and the study id follows. activeVersion passes its own token's study id
// as studyDatabase, a reference that the copy leaves untouched.
void PatientConnector::setActivationReply(Token token, const std::string& studyDatabase,
                                          const DataModel::Cfg::StudyInfo& study)
{
    std::string versionName;
    if (!loadActiveStudy(studyDatabase, study, token.versionId, versionName))
    {
        // setError drops the reply set before it, so this replaces the 404 that loadActiveStudy
        // gave for a version it could not load.
        setError(400, kActiveStudyMissing);  // whatever failed, the app sees this
        return;
    }
    // Must come before buildAuthToken, so that the token and the reply's study-id hold the same
    // normalized name.
    token.studyId = DataModel::Cfg::Database::normalizeName(studyDatabase);
    const std::string newToken = buildAuthToken(token);
    Poco::JSON::Object::Ptr reply = replyObject();
    reply->set("auth-token", newToken);
    reply->set("patient-id", token.patientId);
    reply->set("patient-password", token.password);
    reply->set("study-id", token.studyId);
    reply->set("study-name", study.name());
    reply->set("version-id", token.versionId);
    reply->set("version-name", versionName);
}
