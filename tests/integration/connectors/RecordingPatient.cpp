/*
 * Stands in for a patient connector and a notifier in tests: it logs calls as text and replies
 * with canned data. The patient operations first pass through answer(), which appends the call to
 * calls and then looks in failing to decide between success and a prepared error. On false they
 * return at once and leave their output arguments as they were; on true they fill them from
 * members the test sets beforehand, from fixed strings or, for studies, from a MongoDB database.
 * The notifier keeps the same kind of log but takes its outcome from a single flag.
 */
#include "tests/integration/connectors/RecordingPatient.h"

#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/StudyInfo.h"

namespace Testing
{

namespace
{
// The comma depends on the text built so far, not on the position, so empty strings at the front
// leave no trace: {"", "b"} gives "b", while {"a", "", "b"} gives "a,,b". An empty list gives an
// empty string. Expected call strings in tests have to follow this.
std::string joined(const std::vector<std::string>& texts)
{
    std::string text;
    for (const std::string& piece : texts)
        text += (text.empty() ? "" : ",") + piece;
    return text;
}

// Flattens a value into one log argument, for example "value=5,id=m1,mime=text/plain". The pointer
// is dereferenced unchecked, so callers must pass a non-null value. Its inner commas look the same
// as the ones joined() puts between arguments.
std::string describe(const EdcConnector::PatientInterface::ValuePtr& value)
{
    return "value=" + value->value() + ",id=" + value->id() + ",mime=" + value->mimeType();
}
}  // namespace

// Builds a status whose context is fixed, so that an error reported by this class can be told
// apart from one raised elsewhere.
EdcConnector::Status RecordingPatient::status(int code, const std::string& message)
{
    EdcConnector::Status result;
    result.set(code, message);
    result.setContext("RecordingPatient");
    return result;
}

// Common gate for the patient operations. The operation string is both the log prefix and the key
// into failing, so renaming it changes the expected log and the key a test must use. Calling it
// with "validate" and {"p", "pw"} logs "validate(p,pw)".
bool RecordingPatient::answer(const std::string& operation,
                              const std::vector<std::string>& arguments,
                              EdcConnector::Status& status)
{
    // Logged before the failure lookup, so refused calls show up in calls too, in the order they
    // were made.
    calls.push_back(operation + "(" + joined(arguments) + ")");
    // find() leaves the map unchanged, whereas operator[] would insert an entry and make the
    // operation fail from then on.
    const auto failure = failing.find(operation);
    if (failure == failing.end())
    {
        status.setSuccess("");
        return true;
    }
    // The presence of an entry decides the failure, whatever code its status holds. The entry
    // stays in place, so the operation keeps failing until the test removes it.
    status = failure->second;
    return false;
}

bool RecordingPatient::activate(const std::string& patientId, const std::string& password,
                                std::string& database,
                                std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                                EdcConnector::Status& status)
{
    if (!answer("activate", {patientId, password}, status))
        return false;
    // The study is loaded from the same database whose name is returned, which keeps the two
    // outputs consistent.
    database = studyDatabase;
    study = storedStudy(studyDatabase);
    return true;
}

// Reads the study from the server at mongoHost and mongoPort on each call, so changes a test makes
// in the database between two calls are picked up, and each caller gets its own object.
std::shared_ptr<DataModel::Cfg::StudyInfo> RecordingPatient::storedStudy(
    const std::string& database) const
{
    DataModel::Cfg::Database stored(database);
    auto study = DataModel::Cfg::StudyInfo::create(&stored);
    DataModel::Cfg::MongoConnection(mongoHost, mongoPort).loadSingleItem(*study);
    return study;
}

bool RecordingPatient::validate(const std::string& patientId, const std::string& password,
                                EdcConnector::Status& status)
{
    return answer("validate", {patientId, password}, status);
}

bool RecordingPatient::validateStudy(const std::string& patientId, const std::string& password,
                                     const std::string& studyId, const std::string& versionId,
                                     std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                                     EdcConnector::Status& status)
{
    if (!answer("validateStudy", {patientId, password, studyId, versionId}, status))
        return false;
    // The study id doubles as the database name here; the version id is logged but has no
    // influence on which study is loaded.
    study = storedStudy(studyId);
    return true;
}

bool RecordingPatient::setInfo(const std::string& patientId, const std::string& password,
                               const std::string& field, std::string& value,
                               EdcConnector::Status& status)
{
    if (!answer("setInfo", {patientId, password, field, value}, status))
        return false;
    // Changed after answer() has logged the incoming text: with "abc" the log shows abc and the
    // caller gets back "stored abc", which lets a test check both directions.
    value = "stored " + value;
    return true;
}

bool RecordingPatient::getInfo(const std::string& patientId, const std::string& password,
                               const std::string& field, std::string& value,
                               EdcConnector::Status& status)
{
    if (!answer("getInfo", {patientId, password, field}, status))
        return false;
    // The reply is derived from the field name, so a test can tell which field was asked for. The
    // incoming content of value is overwritten and not logged.
    value = "value of " + field;
    return true;
}

bool RecordingPatient::getEnlistmentInfo(const std::string& patientId, const std::string& password,
                                         std::string& subjectId, std::string& subjectNumber,
                                         EdcConnector::Status& status)
{
    if (!answer("getEnlistmentInfo", {patientId, password}, status))
        return false;
    subjectId = "S-1";
    subjectNumber = "0001";
    return true;
}

bool RecordingPatient::changePassword(const std::string& patientId, const std::string& oldPassword,
                                      const std::string& newPassword, EdcConnector::Status& status)
{
    return answer("changePassword", {patientId, oldPassword, newPassword}, status);
}

bool RecordingPatient::getScheduledEvents(const std::string& patientId, const std::string& password,
                                          const std::string& studyId, const std::string& versionId,
                                          std::vector<ScheduledEventPtr>& events,
                                          EdcConnector::Status& status)
{
    if (!answer("getScheduledEvents", {patientId, password, studyId, versionId}, status))
        return false;
    // Assignment replaces whatever the caller's vector held, unlike getMeasurements(), which
    // appends.
    events = scheduledEvents;
    return true;
}

bool RecordingPatient::getScheduledEvent(const std::string& patientId, const std::string& password,
                                         const std::string& studyId, const std::string& versionId,
                                         const std::string& eventId, ScheduledEventPtr& event,
                                         EdcConnector::Status& status)
{
    if (!answer("getScheduledEvent", {patientId, password, studyId, versionId, eventId}, status))
        return false;
    // The same prepared event is returned for any eventId; the requested id can be checked through
    // calls.
    event = scheduledEvent;
    return true;
}

bool RecordingPatient::setScheduledEventValue(const std::string& patientId,
                                              const std::string& password,
                                              const std::string& studyId,
                                              const std::string& versionId, ValuePtr& value,
                                              EdcConnector::Status& status)
{
    // describe() runs while the argument list is being built, before the failure lookup, so value
    // must be non-null even when this operation is set to fail. It also captures the text as sent,
    // ahead of the overwrite below.
    if (!answer("setScheduledEventValue",
                {patientId, password, studyId, versionId, describe(value)}, status))
        return false;
    value->setValue("2016-03-15T14:30:00");  // the timepoint's expected date and time
    return true;
}

bool RecordingPatient::getMeasurements(const std::string& patientId, const std::string& password,
                                       const std::string& studyId, const std::string& versionId,
                                       const std::vector<std::string>& measurementIds,
                                       std::vector<ValuePtr>& values, EdcConnector::Status& status)
{
    // Brackets keep the id list recognisable among the other arguments: ids m1 and m2 are logged
    // as "[m1,m2]", and an empty list as "[]".
    if (!answer("getMeasurements",
                {patientId, password, studyId, versionId, "[" + joined(measurementIds) + "]"},
                status))
        return false;
    // One value per requested id, in request order and with duplicates kept, so m1 yields "v m1".
    // They are added behind anything already in values, which is not cleared first.
    for (const std::string& id : measurementIds)
        values.push_back(std::make_shared<DataModel::App::Value>("v " + id, id, ""));
    return true;
}

bool RecordingPatient::getMeasurement(const std::string& patientId, const std::string& password,
                                      const std::string& studyId, const std::string& versionId,
                                      const std::string& measurementId, ValuePtr& value,
                                      EdcConnector::Status& status)
{
    if (!answer("getMeasurement", {patientId, password, studyId, versionId, measurementId}, status))
        return false;
    // Hands out the prepared pointer itself, so a caller that modifies the value changes what
    // later calls return.
    value = measurement;
    return true;
}

bool RecordingPatient::setMeasurementValue(const std::string& patientId,
                                           const std::string& password, const std::string& studyId,
                                           const std::string& versionId, ValuePtr& value,
                                           EdcConnector::Status& status)
{
    // Unlike the two event setters, this leaves value untouched on success, so the caller keeps
    // the text it sent.
    return answer("setMeasurementValue", {patientId, password, studyId, versionId, describe(value)},
                  status);
}

bool RecordingPatient::getUnscheduledEventTemplates(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<TemplatePtr>& list, EdcConnector::Status& status)
{
    if (!answer("getUnscheduledEventTemplates", {patientId, password, studyId, versionId}, status))
        return false;
    list = templates;
    return true;
}

bool RecordingPatient::getUnscheduledEventTemplate(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, const std::string& templateId, TemplatePtr& result,
    EdcConnector::Status& status)
{
    if (!answer("getUnscheduledEventTemplate",
                {patientId, password, studyId, versionId, templateId}, status))
        return false;
    result = eventTemplate;
    return true;
}

bool RecordingPatient::createUnscheduledEvent(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, const std::string& templateId, UnscheduledEventPtr& event,
    EdcConnector::Status& status)
{
    if (!answer("createUnscheduledEvent", {patientId, password, studyId, versionId, templateId},
                status))
        return false;
    // Creation and getUnscheduledEvent() return the same prepared member, so an event that is
    // created and then fetched matches without any storing in between. The template id is just
    // logged.
    event = unscheduledEvent;
    return true;
}

bool RecordingPatient::getUnscheduledEvent(const std::string& patientId,
                                           const std::string& password, const std::string& studyId,
                                           const std::string& versionId, const std::string& eventId,
                                           UnscheduledEventPtr& event, EdcConnector::Status& status)
{
    if (!answer("getUnscheduledEvent", {patientId, password, studyId, versionId, eventId}, status))
        return false;
    event = unscheduledEvent;
    return true;
}

bool RecordingPatient::setUnscheduledEventValue(const std::string& patientId,
                                                const std::string& password,
                                                const std::string& studyId,
                                                const std::string& versionId, ValuePtr& value,
                                                EdcConnector::Status& status)
{
    if (!answer("setUnscheduledEventValue",
                {patientId, password, studyId, versionId, describe(value)}, status))
        return false;
    // Writes through the pointer, so other holders of the same object see the new text. The date
    // differs from the one for scheduled events, which shows a test which setter replied.
    value->setValue("2016-03-16T09:00:00");
    return true;
}

bool RecordingPatient::getWidgets(const std::string& patientId, const std::string& password,
                                  const std::string& studyId, const std::string& versionId,
                                  const std::string& eventId, bool scheduled,
                                  std::vector<WidgetPtr>& list, EdcConnector::Status& status)
{
    // The flag is logged as a word, so a call for event e1 ends in "e1,scheduled" or
    // "e1,unscheduled". It does not affect which widgets are returned.
    if (!answer("getWidgets",
                {patientId, password, studyId, versionId, eventId,
                 scheduled ? "scheduled" : "unscheduled"},
                status))
        return false;
    list = widgets;
    return true;
}

bool RecordingPatient::getWidget(const std::string& patientId, const std::string& password,
                                 const std::string& studyId, const std::string& versionId,
                                 const std::string& widgetId, WidgetPtr& result,
                                 EdcConnector::Status& status)
{
    if (!answer("getWidget", {patientId, password, studyId, versionId, widgetId}, status))
        return false;
    result = widget;
    return true;
}

// Logs to the notifier's own calls in the same "name(arguments)" form as the patient class.
bool RecordingNotifier::send(const std::string& destination, const std::string& message,
                             std::string& reply)
{
    calls.push_back("send(" + destination + "," + message + ")");
    // Set whether or not the send succeeds, so a test can supply an error text along with a false
    // return. The patient operations, by contrast, leave their outputs alone on failure.
    reply = result;
    return succeeds;
}

}  // namespace Testing
