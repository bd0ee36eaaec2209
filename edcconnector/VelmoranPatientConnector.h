#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Document.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "datamodel/Event.h"
#include "datamodel/Widget.h"
#include "edcconnector/PatientInterface.h"
#include "edcconnector/VelmoranConnector.h"

namespace DataModel::Cfg
{
class CollectionItem;
class Database;
class Measurement;
class MongoConnection;
class StudyInfo;
}  // namespace DataModel::Cfg

namespace EdcConnector
{

// The patient connector: carries out the patient interface by exchanging documents with the
// capture server's patient script on behalf of one patient, and by reading the study's
// configuration from MongoDB where an operation joins both. Made per HTTP request and used by
// that request's thread alone; it keeps no state between operations.
//
// An operation reads the study configuration over one MongoConnection, which prefetches the
// items it will need by id, a find per collection (MongoConnection::prefetch): what an
// operation costs in MongoDB commands does not grow with the events, widgets and measurements
// it hands out. The MongoConnection holds no MongoDB client between its reads, so none is held
// while the operation waits on the capture server.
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
                  std::string& studyDatabase, std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                  Status& status) override;
    bool validate(const std::string& patientId, const std::string& password,
                  Status& status) override;
    // One validate-pid request that asks for "protocol-id", then the study item read. A study
    // id that Database::isAcceptableName refuses, a study without study item, an empty
    // protocol id and a version the study does not list all give -3 "study does not belong to
    // the patient".
    bool validateStudy(const std::string& patientId, const std::string& password,
                       const std::string& studyId, const std::string& versionId,
                       std::shared_ptr<DataModel::Cfg::StudyInfo>& study, Status& status) override;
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

    // Events, measurements and widgets. A stored item named by an id that cannot be read gives
    // code -4 with the read's text; MongoDB failures throw. The condition of every event, template
    // and widget handed out is resolved; one that cannot be resolved is handed on as configured
    // and fails nothing. getWidgets leaves out widgets that cannot be built and keeps the event's
    // order among equal sequence numbers.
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
                    const std::string& eventId, bool scheduled, std::vector<WidgetPtr>& widgets,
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
    // The study-state and allowed-event reads ask for the enlistment's protocol id too, so that
    // the study of the operation can be checked without another request.
    bool requestStudyState(const std::string& patientId, const std::string& password,
                           std::vector<std::string>& openOccasions, std::string& scheduleId,
                           std::string& protocolId, Status& status);
    bool requestAllowedEvents(const std::string& patientId, const std::string& password,
                              std::vector<std::string>& allowedEvents, std::string& protocolId,
                              Status& status);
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

    // Composite ids: the configuration item's id, "_" and the capture-server record's id.
    // splitItemId cuts at every "_", trims the pieces and drops empty ones; first and second
    // get the first two pieces, and an output without a piece keeps its content.
    static void splitItemId(const std::string& id, std::string& first, std::string& second);
    static std::string joinItemId(const std::string& first, const std::string& second);

    // Replaces every configuration measurement id of the condition by the composite id of the
    // patient's value record, read under the measurement's own record ("scm") or, when there is
    // none and timepointId is not empty, under the event occurrence ("atp"). Either every id is
    // replaced or none; false (condition unchanged) when one cannot be resolved, and for a null
    // condition (status untouched then).
    bool resolveConditionIds(const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& timepointId,
                             DataModel::Condition* condition, Status& status);
    // Gives the app item the configuration item's condition (the shared object) and resolves it.
    bool resolveEventCondition(const std::string& patientId, const std::string& password,
                               const std::string& studyId, const std::string& timepointId,
                               DataModel::App::Event& event,
                               const DataModel::Cfg::Event& configuration, Status& status);
    bool resolveWidgetCondition(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& timepointId,
                                DataModel::App::Widget& widget,
                                const DataModel::Cfg::Widget& configuration, Status& status);

    // The capture-server ids ("id" of "edc-information") of the measurements of the events'
    // widgets, joined by ","; a widget or measurement that cannot be read is left out with a
    // warning.
    bool collectScheduledMeasurementIds(
        const std::string& patientId, const std::string& password, const std::string& studyId,
        const std::vector<std::shared_ptr<DataModel::Cfg::ScheduledEvent>>& events,
        std::string& ids, Status& status);

    // An app widget of a scheduled event (values under each measurement's own record) or of an
    // unscheduled event (values under the occurrence timepointId). On false the widget may be
    // partly built.
    bool buildScheduledWidget(DataModel::Cfg::MongoConnection& connection,
                              const std::string& patientId, const std::string& password,
                              const std::string& studyId, const std::string& widgetId,
                              WidgetPtr& widget, Status& status);
    bool buildUnscheduledWidget(DataModel::Cfg::MongoConnection& connection,
                                const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& widgetId,
                                const std::string& timepointId, WidgetPtr& widget, Status& status);

    // The value writes. applyMeasurementValue reads the stored value and sends the new value
    // with it as "old", exactly as stored; value out: the value the capture server reports.
    bool applyMeasurementValue(const std::string& patientId, const std::string& password,
                               const std::string& measurementId, std::string& value,
                               Status& status);
    // The same with the value read in place; reported (may be null) gets what the capture
    // server reports.
    bool writeMeasurementValue(const std::string& patientId, const std::string& password,
                               const std::string& measurementId, const std::string& value,
                               std::string* reported, Status& status);
    // Uploads the decoded bytes from memory as the file "data.<extension of the MIME type>".
    // Base64 text that does not decode, or a MIME type holding CR or LF, is refused with
    // nothing sent.
    bool applyMeasurementValueBase64(const std::string& patientId, const std::string& password,
                                     const std::string& measurementId,
                                     const std::string& base64Text, const std::string& mimeType,
                                     Status& status);
    // Writes the timepoint's value in its data type's stored form; value out: the timepoint's
    // expected date and time. A value without a stored form is refused, except for a timepoint
    // of type "void", which is never written (value out: the expected date and time as read).
    bool applyTimepointValue(const std::string& patientId, const std::string& password,
                             const std::string& timepointId, std::string& value, Status& status);

    // The conversions between the capture server's and the app's date and time forms. "?" and
    // "!" pass unchanged; a text that does not parse gives "-" and an error line on the
    // "VelmoranPatientConnector" logger. Data type names are compared without regard to case.
    // A stored value (20160315143000, 20160315, 143000; "*" for unknown digits) in the app's
    // form (2016-03-15T14:30:00, 2016-03-15, 14:30:00); other data types pass unchanged.
    static std::string importValue(std::string value, std::string dataType);
    // The reverse, seconds set to 00; "yes-no" gives "1" and "void" "-" without a log line.
    static std::string exportValue(std::string value, std::string dataType);
    // The capture server's display form (15/03/2016 14:30) in the app's form.
    static std::string importDateTime(std::string text);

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
    // Reads the stored item by id; a miss sets code -4 with the read's error text, logged as a
    // warning.
    bool readItem(DataModel::Cfg::MongoConnection& connection, DataModel::Cfg::CollectionItem& item,
                  const std::string& id, Status& status);
    // The stored item of class T named by the first part of a composite id (second gets the
    // second part), or null with code -4 as readItem sets it; the measurements of its condition
    // are prefetched.
    template <class T>
    std::shared_ptr<T> readByCompositeId(DataModel::Cfg::MongoConnection& connection,
                                         DataModel::Cfg::Database& database,
                                         const std::string& compositeId, std::string& second,
                                         Status& status);
    // Reads the stored item of class T that the composite id names (readByCompositeId) into a
    // Database of studyId, on a connection of its own, and answers what use answers for the
    // connection, the item and the id's second part; false, with status as the read set it, when
    // it cannot be read.
    template <class T>
    bool withConfigured(
        const std::string& studyId, const std::string& compositeId, Status& status,
        const std::function<bool(DataModel::Cfg::MongoConnection&, T&, const std::string&)>& use);
    // Prefetches the measurements that the conditions (of events or widgets; may be null)
    // name.
    void prefetchConditions(DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
                            const std::vector<std::shared_ptr<DataModel::Condition>>& conditions);
    // Prefetches the widgets, their measurements and the measurements of their conditions.
    void prefetchWidgets(DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
                         const std::vector<std::string>& widgetIds);
    // The public operations of the same names, on the operation's connection.
    bool resolveConditionIds(DataModel::Cfg::MongoConnection& connection,
                             const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& timepointId,
                             DataModel::Condition* condition, Status& status);
    // resolveEventCondition and resolveWidgetCondition.
    template <class AppItem, class Configured>
    bool resolveItemCondition(DataModel::Cfg::MongoConnection& connection,
                              const std::string& patientId, const std::string& password,
                              const std::string& studyId, const std::string& timepointId,
                              AppItem& item, const Configured& configuration, Status& status)
    {
        item.setCondition(configuration.condition());
        return resolveConditionIds(connection, patientId, password, studyId, timepointId,
                                   item.condition().get(), status);
    }
    // The widget ids of each listed event.
    using WidgetLinks =
        std::unordered_map<const DataModel::Cfg::ScheduledEvent*, std::vector<std::string>>;
    // Appends the scheduled events that selector matches, with the given fields alone (which
    // hold "_widgets"), to events, and their widget ids to widgetLinks. The widget links are
    // read from the BSON in place where they have the form Link::writeArray gives them; the
    // items then hold none.
    void loadListedEvents(DataModel::Cfg::MongoConnection& connection,
                          const Poco::MongoDB::Document& selector,
                          const std::vector<std::string>& fields,
                          DataModel::Cfg::Database& database,
                          std::vector<std::shared_ptr<DataModel::Cfg::ScheduledEvent>>& events,
                          WidgetLinks& widgetLinks);
    // widgetIds: those of the events' widgets, in the events' order.
    void collectScheduledMeasurementIds(
        DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
        const std::vector<std::shared_ptr<DataModel::Cfg::ScheduledEvent>>& events,
        const std::vector<std::string>& widgetIds, std::string& ids);
    // Reads a measurement's value record under the parent: the first record of the
    // measurement's field name. A read without a parent id is not sent: it would take any
    // record of that field name.
    bool readValueUnder(const std::string& patientId, const std::string& password,
                        const DataModel::Cfg::Measurement& measurement, const std::string& parentId,
                        const std::string& parentType, std::string& recordId, std::string& value,
                        Status& status);
    // The app widget of a stored widget, values read under parentType ("scm": each
    // measurement's own record; "atp": the occurrence timepointId).
    bool buildWidget(DataModel::Cfg::MongoConnection& connection, const std::string& patientId,
                     const std::string& password, const std::string& studyId,
                     const std::string& widgetId, const std::string& timepointId,
                     const std::string& parentType, WidgetPtr& widget, Status& status);
    // The app view of a stored unscheduled event under the capture server's id of its
    // occurrence (its timepoint, or the event just made), with its value.
    UnscheduledEventPtr appUnscheduledEvent(DataModel::Cfg::MongoConnection& connection,
                                            const std::string& patientId,
                                            const std::string& password, const std::string& studyId,
                                            const DataModel::Cfg::UnscheduledEvent& configuration,
                                            const std::string& occurrenceId,
                                            const std::string& value, Status& status);
    // The app view of a stored scheduled event with its timepoint.
    ScheduledEventPtr appEvent(DataModel::Cfg::MongoConnection& connection,
                               const std::string& patientId, const std::string& password,
                               const std::string& studyId,
                               const DataModel::Cfg::ScheduledEvent& configuration,
                               const std::string& timepointId, const std::string& value,
                               Status& status);
    // The body of setScheduledEventValue and setUnscheduledEventValue.
    bool setEventValue(const std::string& patientId, const std::string& password, ValuePtr& value,
                       Status& status);
    // The study database activate binds the protocol id to, or "" when none carries it; study
    // gets its study item.
    std::string findStudyDatabase(const std::string& protocolId,
                                  std::shared_ptr<DataModel::Cfg::StudyInfo>& study);
    // Whether the study database is stored with the protocol id and lists the version; -3 in
    // the status when not. study gets the study item read.
    bool ownsStudy(const std::string& protocolId, const std::string& studyId,
                   const std::string& versionId, std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                   Status& status);

    Poco::Logger& logger_;
    ExtensionLookup extensionOf_;
};

}  // namespace EdcConnector
