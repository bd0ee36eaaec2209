/*
 * Stands in for the EDC patient back end and for the message sender, so that code written against
 * those two interfaces can run with answers a test chose beforehand. A test fills the public
 * fields, hands the object to the code under test and afterwards compares the recorded calls with
 * what it expected. Outcomes travel the way the interfaces lay down: a bool for success, with the
 * details in a reference parameter. The patient side is not wholly in memory, since two of its
 * operations look up a study in MongoDB and so need a reachable server.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/AppItem.h"
#include "edcconnector/PatientInterface.h"
#include "notifier/NotifierInterface.h"

namespace Testing
{

// A patient interface that records each call as "operation(argument,...)" and answers from
// what the test put in place: every operation succeeds with the outputs below unless `failing`
// names it, in which case it fails with `failure`.
class RecordingPatient final : public EdcConnector::PatientInterface
{
public:
    // Entries are strings, so a test can compare operations, arguments and order in one go against
    // a literal vector. No lock goes with it: when the calls come from a server thread, read it
    // after the reply has arrived.
    std::vector<std::string> calls;
    // Operation name -> the status it fails with.
    std::map<std::string, EdcConnector::Status> failing;

    // Outputs. The study items of activate and validateStudy are read from the study database
    // in the MongoDB at mongoHost and mongoPort, as the patient connector reads them.
    std::string studyDatabase = "Demo Study.1";
    // With the empty host and port 0 there is no server to read from, so a test that reaches
    // activate or validateStudy first points both at its own MongoDB.
    std::string mongoHost;
    int mongoPort = 0;
    // Independent of scheduledEvent below: filling the list does not fill the single event, nor
    // the other way round. The same holds for the pairs of templates and of widgets.
    std::vector<ScheduledEventPtr> scheduledEvents;
    ScheduledEventPtr scheduledEvent;
    std::vector<TemplatePtr> templates;
    TemplatePtr eventTemplate;
    UnscheduledEventPtr unscheduledEvent;
    // The class has this one value field, though several operations pass values: getMeasurements
    // takes a list of ids and fills a vector, and the three set operations each pass a ValuePtr.
    ValuePtr measurement;
    std::vector<WidgetPtr> widgets;
    WidgetPtr widget;

    // A status with the code and message, whose context names the fake.
    static EdcConnector::Status status(int code, const std::string& message);

    // Gives the caller both the database name and the study read from it, so studyDatabase has to
    // name a database that exists at mongoHost before a test expects a study here.
    bool activate(const std::string& patientId, const std::string& password, std::string& database,
                  std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                  EdcConnector::Status& status) override;
    // Has no output besides the status, so the only thing a test arranges for it is an entry in
    // failing.
    bool validate(const std::string& patientId, const std::string& password,
                  EdcConnector::Status& status) override;
    // The value is a mutable reference although this is a setter: the interface lets an
    // implementation hand back something else than it was given, so a caller should use the value
    // as it stands after the call.
    bool setInfo(const std::string& patientId, const std::string& password,
                 const std::string& field, std::string& value,
                 EdcConnector::Status& status) override;
    // There is no field above for an info value, nor for the subject id and number of
    // getEnlistmentInfo. A test steers these two through failing and checks them through calls.
    bool getInfo(const std::string& patientId, const std::string& password,
                 const std::string& field, std::string& value,
                 EdcConnector::Status& status) override;
    bool getEnlistmentInfo(const std::string& patientId, const std::string& password,
                           std::string& subjectId, std::string& subjectNumber,
                           EdcConnector::Status& status) override;
    bool changePassword(const std::string& patientId, const std::string& oldPassword,
                        const std::string& newPassword, EdcConnector::Status& status) override;
    // From here on the operations also take a study and a version id. The test's outputs are not
    // keyed by these ids: one field serves whatever study, version or event is asked for, so a
    // wrong id shows up in calls and not in the answer.
    bool getScheduledEvents(const std::string& patientId, const std::string& password,
                            const std::string& studyId, const std::string& versionId,
                            std::vector<ScheduledEventPtr>& events,
                            EdcConnector::Status& status) override;
    bool getScheduledEvent(const std::string& patientId, const std::string& password,
                           const std::string& studyId, const std::string& versionId,
                           const std::string& eventId, ScheduledEventPtr& event,
                           EdcConnector::Status& status) override;
    // The reference is to the caller's own pointer, which an implementation may replace. Code
    // under test should therefore read the value again after the call instead of keeping an
    // earlier copy of the pointer.
    bool setScheduledEventValue(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& versionId,
                                ValuePtr& value, EdcConnector::Status& status) override;
    bool getMeasurements(const std::string& patientId, const std::string& password,
                         const std::string& studyId, const std::string& versionId,
                         const std::vector<std::string>& measurementIds,
                         std::vector<ValuePtr>& values, EdcConnector::Status& status) override;
    bool getMeasurement(const std::string& patientId, const std::string& password,
                        const std::string& studyId, const std::string& versionId,
                        const std::string& measurementId, ValuePtr& value,
                        EdcConnector::Status& status) override;
    bool setMeasurementValue(const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& versionId,
                             ValuePtr& value, EdcConnector::Status& status) override;
    bool getUnscheduledEventTemplates(const std::string& patientId, const std::string& password,
                                      const std::string& studyId, const std::string& versionId,
                                      std::vector<TemplatePtr>& list,
                                      EdcConnector::Status& status) override;
    bool getUnscheduledEventTemplate(const std::string& patientId, const std::string& password,
                                     const std::string& studyId, const std::string& versionId,
                                     const std::string& templateId, TemplatePtr& result,
                                     EdcConnector::Status& status) override;
    // Creation and getUnscheduledEvent have a single field of this type between them,
    // unscheduledEvent. A test that needs a different event from each changes the field between
    // the two calls.
    bool createUnscheduledEvent(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& versionId,
                                const std::string& templateId, UnscheduledEventPtr& event,
                                EdcConnector::Status& status) override;
    bool getUnscheduledEvent(const std::string& patientId, const std::string& password,
                             const std::string& studyId, const std::string& versionId,
                             const std::string& eventId, UnscheduledEventPtr& event,
                             EdcConnector::Status& status) override;
    bool setUnscheduledEventValue(const std::string& patientId, const std::string& password,
                                  const std::string& studyId, const std::string& versionId,
                                  ValuePtr& value, EdcConnector::Status& status) override;
    // The flag says which kind of event eventId belongs to, as the id alone does not tell.
    bool getWidgets(const std::string& patientId, const std::string& password,
                    const std::string& studyId, const std::string& versionId,
                    const std::string& eventId, bool scheduled, std::vector<WidgetPtr>& list,
                    EdcConnector::Status& status) override;
    bool getWidget(const std::string& patientId, const std::string& password,
                   const std::string& studyId, const std::string& versionId,
                   const std::string& widgetId, WidgetPtr& result,
                   EdcConnector::Status& status) override;
    // Unlike activate it returns no database name: the caller already names the study and version,
    // and gets just the study items.
    bool validateStudy(const std::string& patientId, const std::string& password,
                       const std::string& studyId, const std::string& versionId,
                       std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                       EdcConnector::Status& status) override;

private:
    // Records the call; false, with the status given to `failing`, when the test wants it.
    bool answer(const std::string& operation, const std::vector<std::string>& arguments,
                EdcConnector::Status& status);
    // Being const, it cannot append to calls, so looking up the study adds no entry of its own to
    // what the test compares.
    std::shared_ptr<DataModel::Cfg::StudyInfo> storedStudy(const std::string& database) const;
};

// A notifier that records "send(destination,message)" and answers with `result`.
class RecordingNotifier final : public Notifier::NotifierInterface
{
public:
    std::vector<std::string> calls;
    // Independent of result: a test that sets this to false and checks the reply text sets result
    // as well, since the default text reports a success.
    bool succeeds = true;
    std::string result = "SmsNotifier send message successfully";

    // The return value carries the outcome and reply the text, so a caller can pass the text on in
    // either case.
    bool send(const std::string& destination, const std::string& message,
              std::string& reply) override;
};

}  // namespace Testing
