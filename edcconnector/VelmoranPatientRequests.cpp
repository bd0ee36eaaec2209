// The patient connector's requests to the capture server's patient script, one exchange each.

#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

// Builds the requests to the patient script, sends each through exchange and copies the reply into
// the caller's outputs. A request method sets the status context, fills a VelmoranRequest and
// passes exchange a callback that reads the reply and a text prefix for that kind of request. The
// callbacks hold references to the caller's outputs and status. Several of them write one output
// before checking the next field, so outputs count only when the method returns true. The
// measurement reads all end in measurementExchange, which alone decides how values are converted.
const std::string kValidatePrefix = "validate-pid : ";
const std::string kSubjectPrefix = "subject : ";
const std::string kMeasurementPrefix = "measurement : ";
const std::string kTimepointPrefix = "timepoint : ";

// Appends the pieces of a comma-separated text, trimmed, leaving out empty ones.
void appendList(const std::string& text, std::vector<std::string>& list)
{
    const Poco::StringTokenizer pieces(
        text, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    list.insert(list.end(), pieces.begin(), pieces.end());
}

// Compares the whole name without regard to case: "Date" and "DATE-TIME" match, "datetime" without
// the hyphen does not.
bool isDateOrTime(const std::string& dataType)
{
    return Poco::icompare(dataType, "date-time") == 0 || Poco::icompare(dataType, "date") == 0 ||
           Poco::icompare(dataType, "time") == 0;
}

}  // namespace

// For callers that need only the result and status; the null pointer means that no separate
// refusal flag is wanted.
bool VelmoranPatientConnector::requestValidate(const std::string& patientId,
                                               const std::string& password, Status& status)
{
    return validateRequest(patientId, password, status, nullptr);
}

// The request names no fields, since the outcome of the exchange is itself the answer. The refused
// pointer is handed on to exchange and may be null, as requestValidate shows.
bool VelmoranPatientConnector::validateRequest(const std::string& patientId,
                                               const std::string& password, Status& status,
                                               bool* refused)
{
    status.setContext(context("requestValidate"));
    const VelmoranRequest request = patientRequest("validate-pid", "", patientId, password);
    // The callback has nothing to read, so any reply that reaches it counts as success.
    return exchange(
        request, status, [](VelmoranResponse&) { return true; }, kValidatePrefix, refused);
}

// Sends the same "validate-pid" request as the plain validation, with one field added, so the
// protocol id comes back from the credential check itself.
bool VelmoranPatientConnector::requestProtocol(const std::string& patientId,
                                               const std::string& password, std::string& protocolId,
                                               Status& status)
{
    status.setContext(context("requestProtocol"));
    VelmoranRequest request = patientRequest("validate-pid", "", patientId, password);
    request.addField("protocol-id");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto field = response.field("protocol-id");
        // Checked before the assignment, so protocolId keeps its earlier value when the reply
        // lacks the field.
        if (!found(*field, status))
            return false;
        protocolId = field->text();
        return true;
    };
    return exchange(request, status, onSuccess, kValidatePrefix);
}

// Asks through "validate-pid" too, but the answer lies in the first record of the "enlistment"
// set, not in the reply's top-level fields.
bool VelmoranPatientConnector::requestEnlistmentInfo(const std::string& patientId,
                                                     const std::string& password,
                                                     std::string& subjectId,
                                                     std::string& subjectNumber, Status& status)
{
    status.setContext(context("requestEnlistmentInfo"));
    VelmoranRequest request = patientRequest("validate-pid", "", patientId, password);
    request.addField("subject-id");
    request.addField("subject-nr");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto record = response.recordSet("enlistment")->item(0);
        auto id = record->field("subject-id");
        if (!found(*id, status))
            return false;
        // Written before the number is checked: a reply with "subject-id" but no "subject-nr"
        // returns false with subjectId already changed.
        subjectId = id->text();
        auto number = record->field("subject-nr");
        if (!found(*number, status))
            return false;
        subjectNumber = number->text();
        return true;
    };
    return exchange(request, status, onSuccess, kSubjectPrefix);
}

bool VelmoranPatientConnector::requestStudyState(const std::string& patientId,
                                                 const std::string& password,
                                                 std::vector<std::string>& openOccasions,
                                                 std::string& scheduleId, std::string& protocolId,
                                                 Status& status)
{
    status.setContext(context("requestStudyState"));
    VelmoranRequest request = patientRequest("validate-pid", "", patientId, password);
    request.addField("schedule-id");
    request.addField("openOccasions");
    request.addField("protocol-id");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto schedule = response.field("schedule-id");
        auto occasions = response.field("openOccasions");
        auto protocol = response.field("protocol-id");
        // All three are checked before any output is written, so the outputs change together or
        // not at all.
        if (!found(*schedule, status) || !found(*occasions, status) || !found(*protocol, status))
            return false;
        scheduleId = schedule->text();
        // Adds to what the caller's list already holds; a caller that reuses a list must clear it
        // first or the occasions of two requests mix.
        appendList(occasions->text(), openOccasions);
        protocolId = protocol->text();
        return true;
    };
    return exchange(request, status, onSuccess, kValidatePrefix);
}

// Follows requestStudyState: both fields must be there before either output changes, and the
// events are appended to the list rather than replacing it.
bool VelmoranPatientConnector::requestAllowedEvents(const std::string& patientId,
                                                    const std::string& password,
                                                    std::vector<std::string>& allowedEvents,
                                                    std::string& protocolId, Status& status)
{
    status.setContext(context("requestAllowedEvents"));
    VelmoranRequest request = patientRequest("validate-pid", "", patientId, password);
    request.addField("allowedEvents");
    request.addField("protocol-id");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto allowed = response.field("allowedEvents");
        auto protocol = response.field("protocol-id");
        if (!found(*allowed, status) || !found(*protocol, status))
            return false;
        appendList(allowed->text(), allowedEvents);
        protocolId = protocol->text();
        return true;
    };
    return exchange(request, status, onSuccess, kValidatePrefix);
}

// Same exchange as changePasswordRequest, without a refusal flag.
bool VelmoranPatientConnector::requestChangePassword(const std::string& patientId,
                                                     const std::string& oldPassword,
                                                     const std::string& newPassword, Status& status)
{
    return changePasswordRequest(patientId, oldPassword, newPassword, status, nullptr);
}

// Builds its request by hand instead of through patientRequest, because two passwords are involved
// and the old one may be absent.
bool VelmoranPatientConnector::changePasswordRequest(const std::string& patientId,
                                                     const std::string& oldPassword,
                                                     const std::string& newPassword, Status& status,
                                                     bool* refused)
{
    status.setContext(context("requestChangePassword"));
    VelmoranRequest request(settings().tavoPath);
    request.addParameter("name", "changepassword");
    request.addParameter("pid", patientId);
    request.addParameter("new-password", newPassword);
    // Sent only when there is one, so a change without an old password goes out with no "pwd"
    // parameter at all, not with an empty one.
    if (!oldPassword.empty())
        request.addParameter("pwd", oldPassword);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        // The password has changed whether or not the reply says so in a message; reporting a
        // failure would lock the patient out.
        if (response.message()->isError())
        {
            // Replaces whatever reading the message may have left in status, so that status agrees
            // with the true returned next.
            status.setSuccess("");
            return true;
        }
        return readSuccessMessage(response, status);
    };
    return exchange(request, status, onSuccess, "changepassword : ", refused);
}

// Reads one field, chosen by the caller, from the first "subject" record under the patient's "enl"
// parent, and returns that record's id along with it.
bool VelmoranPatientConnector::requestInfo(const std::string& patientId,
                                           const std::string& password, const std::string& field,
                                           std::string& value, std::string& recordId,
                                           Status& status)
{
    status.setContext(context("requestInfo"));
    VelmoranRequest request = patientRequest("subject", "r", patientId, password);
    request.addField(field);
    request.setParent(patientId, "enl");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto record = response.recordSet("subject")->item(0);
        // Taken before the field is checked, so recordId may have changed even when the method
        // returns false.
        recordId = record->attribute("id");
        auto subjectField = record->field(field);
        if (!found(*subjectField, status))
            return false;
        value = subjectField->text();
        return true;
    };
    return exchange(request, status, onSuccess, kSubjectPrefix);
}

// Finds a measurement by its place, that is by name under a parent record, and hands back the id
// of the record found. The overload that takes a measurementId reads a record whose id is already
// known.
bool VelmoranPatientConnector::requestMeasurementValue(
    const std::string& patientId, const std::string& password, const std::string& fieldName,
    const std::string& parentId, const std::string& parentType, std::string& measurementId,
    std::string& value, std::string& dataType, std::string& inputFormat, Status& status)
{
    status.setContext(context("requestMeasurementValue"));
    VelmoranRequest request = patientRequest("measurement", "r", patientId, password);
    // With an empty name no filter is sent, and the reader takes the first record of whatever the
    // parent holds.
    if (!fieldName.empty())
        request.addFilter("EQ", "name", fieldName);
    request.setParent(parentId, parentType);
    // The id is passed by address because here it is an output; true asks for dates and times in
    // the app's form.
    return measurementExchange(request, &measurementId, value, dataType, inputFormat, true, status);
}

// Needs no parent or filter, as the id alone picks the record. Dates and times come back in the
// app's form, as in the overload by name.
bool VelmoranPatientConnector::requestMeasurementValue(const std::string& patientId,
                                                       const std::string& password,
                                                       const std::string& measurementId,
                                                       std::string& value, std::string& dataType,
                                                       std::string& inputFormat, Status& status)
{
    status.setContext(context("requestMeasurementValue"));
    return readMeasurement(patientId, password, measurementId, value, dataType, inputFormat, true,
                           status);
}

// Sets no status context, so a caller does that first, as requestMeasurementValue does. With
// inAppForm false the value stays as the server sent it.
bool VelmoranPatientConnector::readMeasurement(const std::string& patientId,
                                               const std::string& password,
                                               const std::string& measurementId, std::string& value,
                                               std::string& dataType, std::string& inputFormat,
                                               bool inAppForm, Status& status)
{
    VelmoranRequest request = patientRequest("measurement", "r", patientId, password);
    request.addParameter("id", measurementId);
    // Null because the caller supplied the id and needs none back.
    return measurementExchange(request, nullptr, value, dataType, inputFormat, inAppForm, status);
}

// Common end of the measurement reads. The caller's request must already say which record is
// meant; this adds the three fields to fetch, so a request passed in is changed and should be used
// once.
bool VelmoranPatientConnector::measurementExchange(VelmoranRequest& request,
                                                   std::string* measurementId, std::string& value,
                                                   std::string& dataType, std::string& inputFormat,
                                                   bool inAppForm, Status& status)
{
    request.addField("value");
    request.addField("data-type");
    request.addField("input-format");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto recordSet = response.recordSet("measurement");
        // The set is checked before its first record, so an empty answer is reported for the set
        // and not for a record in it.
        if (!found(*recordSet, status))
            return false;
        auto record = recordSet->item(0);
        if (!found(*record, status))
            return false;
        if (measurementId != nullptr)
            *measurementId = record->attribute("id");
        // Pairs each field with its output so that all three get the same check. They are filled
        // in this order: if "input-format" is missing, value and dataType have already been
        // written.
        const std::pair<const char*, std::string*> outputs[] = {
            {"value", &value}, {"data-type", &dataType}, {"input-format", &inputFormat}};
        for (const auto& [name, output] : outputs)
        {
            auto field = record->field(name);
            if (!found(*field, status))
                return false;
            *output = field->text();
        }
        // Must follow the loop, which fills dataType. With inAppForm true, a value of type "date"
        // goes through importValue while one of type "text" is left alone.
        if (inAppForm && isDateOrTime(dataType))
            value = importValue(value, dataType);
        return true;
    };
    return exchange(request, status, onSuccess, kMeasurementPrefix);
}

// Reads the first timepoint under a parent record, and returns its id, its expected time in the
// app's form and its completeness as the server words it.
bool VelmoranPatientConnector::requestTimepointValue(
    const std::string& patientId, const std::string& password, const std::string& parentId,
    const std::string& parentType, const std::string& option, std::string& timepointId,
    std::string& expectedDateTime, std::string& dataComplete, Status& status)
{
    status.setContext(context("requestTimepointValue"));
    VelmoranRequest request = patientRequest("timepoint", "r", patientId, password);
    // One call with a comma-separated list names both fields.
    request.addField("expected-date-time,data-complete");
    request.addOption("DCforSCM", option);
    request.setParent(parentId, parentType);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto recordSet = response.recordSet("timepoint");
        auto record = recordSet->item(0);
        // Kept in a local until every check has passed, so timepointId changes only on success.
        const std::string id = record->attribute("id");
        auto expected = record->field("expected-date-time");
        // Goes from the outside in, and stops at the first part that is missing: set, then record,
        // then field.
        if (!found(*recordSet, status) || !found(*record, status) || !found(*expected, status))
            return false;
        // Already written when "data-complete" is checked, so a reply without that field returns
        // false with a new expectedDateTime.
        expectedDateTime = importDateTime(expected->text());
        auto complete = record->field("data-complete");
        if (!found(*complete, status))
            return false;
        dataComplete = complete->text();
        timepointId = id;
        return true;
    };
    return exchange(request, status, onSuccess, kTimepointPrefix);
}

// Reads a timepoint whose id is known, for its expected time only; the reply is read by the
// callback from expectedDateTimeReader.
bool VelmoranPatientConnector::requestTimepointValue(const std::string& patientId,
                                                     const std::string& password,
                                                     const std::string& timepointId,
                                                     std::string& expectedDateTime, Status& status)
{
    status.setContext(context("requestTimepointValue"));
    VelmoranRequest request = patientRequest("timepoint", "r", patientId, password);
    request.addParameter("id", timepointId);
    request.addField("expected-date-time");
    return exchange(request, status, expectedDateTimeReader(expectedDateTime, status),
                    kTimepointPrefix);
}

// The returned callback keeps references to both arguments and a pointer to this connector, so it
// must run while all three still exist. It reads a top-level field of the reply, not one inside a
// record set.
VelmoranConnector::Callback VelmoranPatientConnector::expectedDateTimeReader(
    std::string& expectedDateTime, Status& status)
{
    return [this, &expectedDateTime, &status](VelmoranResponse& response)
    {
        auto expected = response.field("expected-date-time");
        if (!found(*expected, status))
            return false;
        expectedDateTime = importDateTime(expected->text());
        return true;
    };
}

// Fetches all the timepoints under the patient's "enl" parent in one exchange and keeps those
// still open, keyed by "sct-id". Entries already in the map stay unless a record has the same key.
bool VelmoranPatientConnector::requestTimepointValues(const std::string& patientId,
                                                      const std::string& password,
                                                      const std::string& option,
                                                      TimepointMap& timepoints, Status& status)
{
    status.setContext(context("requestTimepointValues"));
    VelmoranRequest request = patientRequest("timepoint", "r", patientId, password);
    request.addField("expected-date-time,data-complete,sct-id");
    request.addOption("DCforSCM", option);
    request.setParent(patientId, "enl");
    auto onSuccess = [&](VelmoranResponse& response)
    {
        return response.recordSet("timepoint")
            ->forEach(
                [&](VelmoranResponse::Record& record, unsigned)
                {
                    const std::string expected = record.field("expected-date-time")->text();
                    // Leaves out timepoints whose expected time is "?" and those already complete.
                    // Of three records with "?", a time and "yes", and a time and "no", only the
                    // third is kept. The test is exact, so "Yes" would not count as complete.
                    if (expected == "?" || record.field("data-complete")->text() == "yes")
                        return true;
                    const std::string scheduledTimepoint = record.field("sct-id")->text();
                    // Carries only the server's record id; the two empty texts leave the other
                    // constructor arguments blank.
                    auto event = std::make_shared<DataModel::App::ScheduledEvent>(
                        "", "", record.attribute("id"));
                    event->setValue(importDateTime(expected));
                    // When two open records share an "sct-id", the later one replaces the earlier.
                    timepoints[scheduledTimepoint] = event;
                    return true;
                });
    };
    return exchange(request, status, onSuccess, kTimepointPrefix);
}

// The one method here that has the server create a record: it asks with "c" where the reads ask
// with "r", and gets back the new event's id and value.
bool VelmoranPatientConnector::createEvent(const std::string& patientId,
                                           const std::string& password,
                                           const std::string& activityName, std::string& eventId,
                                           std::string& value, Status& status)
{
    status.setContext(context("createEvent"));
    VelmoranRequest request = patientRequest("event", "c", patientId, password);
    // The new record carries only the activity's name; its id and value are taken from the reply.
    request.addRecord("event", "", "new")->addField("activ-name", activityName);
    auto onSuccess = [&](VelmoranResponse& response)
    {
        auto recordSet = response.recordSet("Event");
        auto record = recordSet->item(0);
        const std::string id = record->attribute("id");
        auto created = record->field("value");
        // Both outputs are written after this check, so a reply without a usable record leaves
        // eventId and value as they were.
        if (!found(*recordSet, status) || !found(*record, status) || !found(*created, status))
            return false;
        eventId = id;
        value = importDateTime(created->text());
        return true;
    };
    return exchange(request, status, onSuccess, "event : ");
}

}  // namespace EdcConnector
