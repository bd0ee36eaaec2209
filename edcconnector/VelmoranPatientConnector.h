#pragma once

#include <Poco/Logger.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "edcconnector/PatientInterface.h"
#include "edcconnector/VelmoranConnector.h"

namespace EdcConnector
{

// The patient connector: carries out the patient interface by exchanging documents with the
// capture server's patient script on behalf of one patient, and by reading the study's
// configuration from MongoDB where an operation joins both. Made per HTTP request and used by
// that request's thread alone; it keeps no state between operations.
//
// Every exchange sets the status context to "VelmoranPatientConnector::" and the operation's
// qualified name before anything else and never restores it, so an operation that runs several
// requests reports the context of the last one it started. A refusal by the capture server
// reaches the status as the request's prefix ("validate-pid : ", "subject : ", ...) and the
// reply's message, code -2 for a "SESSION" message and -1 otherwise.
//
// Patient passwords travel only in the query parameters "pwd" and "new-password", which the
// transport never logs.
class VelmoranPatientConnector : public VelmoranConnector, public PatientInterface
{
public:
    // The file name extension for an attachment's MIME type ("bin" when there is none); the
    // service passes MimeMap::getExtension.
    using ExtensionLookup = std::function<std::string(const std::string& mimeType)>;
    // The timepoints of one patient by the capture server's scheduled-timepoint id.
    using TimepointMap = std::map<std::string, ScheduledEventPtr>;

    VelmoranPatientConnector(const VelmoranConnector::Settings& settings,
                             ExtensionLookup extensionOf);

    // Account operations.
    // Sets the first password and binds the enlistment to the study database whose study item
    // carries its protocol id (the first in the server's listing order). An enlistment whose
    // password is already the given one activates again. A database without a study item or
    // without "protocol-id", one whose name Database::isAcceptableName refuses, and an empty
    // protocol id never match. MongoDB failures throw.
    bool activate(const std::string& patientId, const std::string& password,
                  std::string& studyDatabase, Status& status) override;
    bool validate(const std::string& patientId, const std::string& password,
                  Status& status) override;
    // One validate-pid request that asks for "protocol-id", then the study item read. A study
    // id that Database::isAcceptableName refuses, a study without study item, an empty
    // protocol id and a version the study does not list all give -3 "study does not belong to
    // the patient".
    bool validateStudy(const std::string& patientId, const std::string& password,
                       const std::string& studyId, const std::string& versionId,
                       Status& status) override;
    // Reads the field first, then sends the new and the old text.
    bool setInfo(const std::string& patientId, const std::string& password,
                 const std::string& field, std::string& value, Status& status) override;
    bool getInfo(const std::string& patientId, const std::string& password,
                 const std::string& field, std::string& value, Status& status) override;
    bool getEnlistmentInfo(const std::string& patientId, const std::string& password,
                           std::string& subjectId, std::string& subjectNumber,
                           Status& status) override;
    // On success code 0 with the capture server's message (empty when it sent none).
    bool changePassword(const std::string& patientId, const std::string& oldPassword,
                        const std::string& newPassword, Status& status) override;

    // Events, measurements and widgets.
    bool getScheduledEvents(const std::string& patientId, const std::string& password,
                            const std::string& studyId, const std::string& versionId,
                            std::vector<ScheduledEventPtr>& events, Status& status) override;
    bool getScheduledEvent(const std::string& patientId, const std::string& password,
                           const std::string& studyId, const std::string& versionId,
                           const std::string& eventId, ScheduledEventPtr& event,
                           Status& status) override;
    bool setScheduledEventValue(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& versionId,
                                ValuePtr& value, Status& status) override;
    bool getMeasurements(const std::string& patientId, const std::string& password,
                         const std::string& studyId, const std::string& versionId,
                         const std::vector<std::string>& measurementIds,
                         std::vector<ValuePtr>& values, Status& status) override;
    bool getMeasurement(const std::string& patientId, const std::string& password,
                        const std::string& studyId, const std::string& versionId,
                        const std::string& measurementId, ValuePtr& value, Status& status) override;
    bool setMeasurementValue(const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& versionId,
                             ValuePtr& value, Status& status) override;
    bool getUnscheduledEventTemplates(const std::string& patientId, const std::string& password,
                                      const std::string& studyId, const std::string& versionId,
                                      std::vector<TemplatePtr>& templates, Status& status) override;
    bool getUnscheduledEventTemplate(const std::string& patientId, const std::string& password,
                                     const std::string& studyId, const std::string& versionId,
                                     const std::string& templateId, TemplatePtr& eventTemplate,
                                     Status& status) override;
    bool createUnscheduledEvent(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& versionId,
                                const std::string& templateId, UnscheduledEventPtr& event,
                                Status& status) override;
    bool getUnscheduledEvent(const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& versionId,
                             const std::string& eventId, UnscheduledEventPtr& event,
                             Status& status) override;
    bool setUnscheduledEventValue(const std::string& patientId, const std::string& password,
                                  const std::string& studyId, const std::string& versionId,
                                  ValuePtr& value, Status& status) override;
    bool getWidgets(const std::string& patientId, const std::string& password,
                    const std::string& studyId, const std::string& versionId,
                    const std::string& eventId, std::vector<WidgetPtr>& widgets,
                    Status& status) override;
    bool getWidget(const std::string& patientId, const std::string& password,
                   const std::string& studyId, const std::string& versionId,
                   const std::string& widgetId, WidgetPtr& widget, Status& status) override;

    // The patient script's requests, one exchange each. Outputs are written as the reply is
    // read: when a reply lacks a field, what was read before it stays written. Lists are
    // appended to, not cleared.
    bool requestValidate(const std::string& patientId, const std::string& password, Status& status);
    bool requestProtocol(const std::string& patientId, const std::string& password,
                         std::string& protocolId, Status& status);
    bool requestEnlistmentInfo(const std::string& patientId, const std::string& password,
                               std::string& subjectId, std::string& subjectNumber, Status& status);
    bool requestStudyState(const std::string& patientId, const std::string& password,
                           std::vector<std::string>& openOccasions, std::string& scheduleId,
                           Status& status);
    bool requestAllowedEvents(const std::string& patientId, const std::string& password,
                              std::vector<std::string>& allowedEvents, Status& status);
    // Without an old password the request carries no "pwd": the capture server then sets the
    // password only of an enlistment that has none. A success without a message is a success
    // with an empty message.
    bool requestChangePassword(const std::string& patientId, const std::string& oldPassword,
                               const std::string& newPassword, Status& status);
    bool requestInfo(const std::string& patientId, const std::string& password,
                     const std::string& field, std::string& value, std::string& recordId,
                     Status& status);
    // The first value record under the parent, of the field name unless it is empty. Values
    // of the types "date-time", "date" and "time" come in the app's form.
    bool requestMeasurementValue(const std::string& patientId, const std::string& password,
                                 const std::string& fieldName, const std::string& parentId,
                                 const std::string& parentType, std::string& measurementId,
                                 std::string& value, std::string& dataType,
                                 std::string& inputFormat, Status& status);
    bool requestMeasurementValue(const std::string& patientId, const std::string& password,
                                 const std::string& measurementId, std::string& value,
                                 std::string& dataType, std::string& inputFormat, Status& status);
    // The first timepoint under the parent; the expected date and time in the app's form.
    bool requestTimepointValue(const std::string& patientId, const std::string& password,
                               const std::string& parentId, const std::string& parentType,
                               const std::string& option, std::string& timepointId,
                               std::string& expectedDateTime, std::string& dataComplete,
                               Status& status);
    bool requestTimepointValue(const std::string& patientId, const std::string& password,
                               const std::string& timepointId, std::string& expectedDateTime,
                               Status& status);
    // The patient's open timepoints: those whose expected date and time is not "?" and whose
    // data are not complete ("yes"); option is the capture server's "DCforSCM" text.
    bool requestTimepointValues(const std::string& patientId, const std::string& password,
                                const std::string& option, TimepointMap& timepoints,
                                Status& status);
    // Creates an unscheduled event; its id and date and time in the app's form.
    bool createEvent(const std::string& patientId, const std::string& password,
                     const std::string& activityName, std::string& eventId, std::string& value,
                     Status& status);

    // The conversions between the capture server's and the app's date and time forms. "?" and
    // "!" pass unchanged; a text that does not parse gives "-" and an error line on the
    // "VelmoranPatientConnector" logger. Data type names are compared without regard to case.
    // A stored value (20160315143000, 20160315, 143000; "*" for unknown digits) in the app's
    // form (2016-03-15T14:30:00, 2016-03-15, 14:30:00); other data types pass unchanged.
    static std::string importValue(const std::string& value, const std::string& dataType);
    // The reverse, seconds set to 00; "yes-no" gives "1" and "void" "-" without a log line.
    static std::string exportValue(const std::string& value, const std::string& dataType);
    // The capture server's display form (15/03/2016 14:30) in the app's form.
    static std::string importDateTime(const std::string& text);

private:
    // The status context of an operation: the logger's name, "::" and the qualified name.
    static std::string context(const std::string& operation);
    // requestChangePassword and requestValidate; refused tells whether the capture server
    // answered with a refusal.
    bool changePasswordRequest(const std::string& patientId, const std::string& oldPassword,
                               const std::string& newPassword, Status& status, bool* refused);
    bool validateRequest(const std::string& patientId, const std::string& password, Status& status,
                         bool* refused);
    // The measurement read by id; inAppForm converts date and time values into the app's form.
    bool readMeasurement(const std::string& patientId, const std::string& password,
                         const std::string& measurementId, std::string& value,
                         std::string& dataType, std::string& inputFormat, bool inAppForm,
                         Status& status);
    // Asks for a measurement record's value, data type and input format and reads the first
    // record of the reply; measurementId, when given, receives the record's id.
    bool measurementExchange(VelmoranRequest& request, std::string* measurementId,
                             std::string& value, std::string& dataType, std::string& inputFormat,
                             bool inAppForm, Status& status);
    // A success handler that reads the reply field "expected-date-time" in the app's form.
    Callback expectedDateTimeReader(std::string& expectedDateTime, Status& status);
    // A request to the patient script with "name", "mode" (unless empty), "pid" and "pwd".
    VelmoranRequest patientRequest(const std::string& name, const std::string& mode,
                                   const std::string& patientId, const std::string& password) const;
    // The exchange frame: sends the request and reads a refusal behind prefix. refused, when
    // given, tells whether the capture server answered with a refusal.
    bool exchange(const VelmoranRequest& request, Status& status, const Callback& onSuccess,
                  const std::string& prefix, bool* refused = nullptr);
    // A strict reply lookup: false, with the lookup's error in the status and the log, when
    // the element is missing.
    bool found(VelmoranResponse::Element& element, Status& status);
    // Fails with code -1 and the message, which is logged at error level.
    bool fail(Status& status, const std::string& message);
    // The study database activate binds the protocol id to, or "" when none carries it.
    std::string findStudyDatabase(const std::string& protocolId);
    // Whether the study database is stored with the protocol id and lists the version; -3 in
    // the status when not.
    bool ownsStudy(const std::string& protocolId, const std::string& studyId,
                   const std::string& versionId, Status& status);

    Poco::Logger& logger_;
    ExtensionLookup extensionOf_;
};

}  // namespace EdcConnector
