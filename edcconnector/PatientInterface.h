#pragma once

#include <memory>
#include <string>
#include <vector>

#include "datamodel/AppItem.h"
#include "datamodel/Status.h"

namespace DataModel::Cfg
{
class StudyInfo;
}

namespace EdcConnector
{

// What the patient handler needs of the capture server and the stored study configuration:
// the patient's enlistment (activation, password check and change, subject fields), the events,
// widgets and measurement values of the patient's study, and writing values back. Every
// operation fills the caller's status and returns true when it succeeded; outputs are set only
// on success unless an operation says otherwise. The study id is the name of the study's
// MongoDB database and the version id the id of the configuration version the app uses, both
// from the patient's token. Item ids are composite ids: the configuration item's id, "_" and
// the id of the capture-server record it stands for.
//
// An implementation is made per HTTP request, held by a std::shared_ptr and used by the
// request's thread alone.
class PatientInterface
{
public:
    using ScheduledEventPtr = std::shared_ptr<DataModel::App::ScheduledEvent>;
    using UnscheduledEventPtr = std::shared_ptr<DataModel::App::UnscheduledEvent>;
    using TemplatePtr = std::shared_ptr<DataModel::App::UnscheduledEventTemplate>;
    using WidgetPtr = std::shared_ptr<DataModel::App::Widget>;
    using ValuePtr = std::shared_ptr<DataModel::App::Value>;

    virtual ~PatientInterface() = default;

    // Slot 0: sets the enlistment's first password and finds the study database whose study
    // item carries the enlistment's protocol id; study gets that study item as it was read
    // (belonging to no Database).
    virtual bool activate(const std::string& patientId, const std::string& password,
                          std::string& studyDatabase,
                          std::shared_ptr<DataModel::Cfg::StudyInfo>& study, Status& status) = 0;
    // Slot 1: checks patient id and password.
    virtual bool validate(const std::string& patientId, const std::string& password,
                          Status& status) = 0;
    // Slot 2: writes one subject field; value in: the new text, out: the text the capture
    // server reports.
    virtual bool setInfo(const std::string& patientId, const std::string& password,
                         const std::string& field, std::string& value, Status& status) = 0;
    // Slot 3: reads one subject field.
    virtual bool getInfo(const std::string& patientId, const std::string& password,
                         const std::string& field, std::string& value, Status& status) = 0;
    // Slot 4.
    virtual bool getEnlistmentInfo(const std::string& patientId, const std::string& password,
                                   std::string& subjectId, std::string& subjectNumber,
                                   Status& status) = 0;
    // Slot 5: an empty old password resets a password that was never set.
    virtual bool changePassword(const std::string& patientId, const std::string& oldPassword,
                                const std::string& newPassword, Status& status) = 0;

    // Slot 6: the events open now.
    virtual bool getScheduledEvents(const std::string& patientId, const std::string& password,
                                    const std::string& studyId, const std::string& versionId,
                                    std::vector<ScheduledEventPtr>& events, Status& status) = 0;
    // Slot 7.
    virtual bool getScheduledEvent(const std::string& patientId, const std::string& password,
                                   const std::string& studyId, const std::string& versionId,
                                   const std::string& eventId, ScheduledEventPtr& event,
                                   Status& status) = 0;
    // Slot 8: writes the value of the event's timepoint; on success the value item carries the
    // timepoint's expected date and time.
    virtual bool setScheduledEventValue(const std::string& patientId, const std::string& password,
                                        const std::string& studyId, const std::string& versionId,
                                        ValuePtr& value, Status& status) = 0;
    // Slot 9: stops at the first value that cannot be read; the values read before stay.
    virtual bool getMeasurements(const std::string& patientId, const std::string& password,
                                 const std::string& studyId, const std::string& versionId,
                                 const std::vector<std::string>& measurementIds,
                                 std::vector<ValuePtr>& values, Status& status) = 0;
    // Slot 10.
    virtual bool getMeasurement(const std::string& patientId, const std::string& password,
                                const std::string& studyId, const std::string& versionId,
                                const std::string& measurementId, ValuePtr& value,
                                Status& status) = 0;
    // Slot 11: a plain value, or for an attachment measurement the Base64 text of the file with
    // the value item's MIME type.
    virtual bool setMeasurementValue(const std::string& patientId, const std::string& password,
                                     const std::string& studyId, const std::string& versionId,
                                     ValuePtr& value, Status& status) = 0;
    // Slot 12: the unscheduled events the patient may start now.
    virtual bool getUnscheduledEventTemplates(
        const std::string& patientId, const std::string& password, const std::string& studyId,
        const std::string& versionId, std::vector<TemplatePtr>& templates, Status& status) = 0;
    // Slot 13.
    virtual bool getUnscheduledEventTemplate(const std::string& patientId,
                                             const std::string& password,
                                             const std::string& studyId,
                                             const std::string& versionId,
                                             const std::string& templateId,
                                             TemplatePtr& eventTemplate, Status& status) = 0;
    // Slot 14: starts an event in the capture server.
    virtual bool createUnscheduledEvent(const std::string& patientId, const std::string& password,
                                        const std::string& studyId, const std::string& versionId,
                                        const std::string& templateId, UnscheduledEventPtr& event,
                                        Status& status) = 0;
    // Slot 15.
    virtual bool getUnscheduledEvent(const std::string& patientId, const std::string& password,
                                     const std::string& studyId, const std::string& versionId,
                                     const std::string& eventId, UnscheduledEventPtr& event,
                                     Status& status) = 0;
    // Slot 16: as slot 8.
    virtual bool setUnscheduledEventValue(const std::string& patientId, const std::string& password,
                                          const std::string& studyId, const std::string& versionId,
                                          ValuePtr& value, Status& status) = 0;
    // Slot 17: the widgets of a scheduled or unscheduled event, by sequence number. scheduled:
    // the route names a scheduled event (else an unscheduled one); an event of the other kind
    // is found too, and an id that names neither fails with the error of the route's kind.
    virtual bool getWidgets(const std::string& patientId, const std::string& password,
                            const std::string& studyId, const std::string& versionId,
                            const std::string& eventId, bool scheduled,
                            std::vector<WidgetPtr>& widgets, Status& status) = 0;
    // Slot 18.
    virtual bool getWidget(const std::string& patientId, const std::string& password,
                           const std::string& studyId, const std::string& versionId,
                           const std::string& widgetId, WidgetPtr& widget, Status& status) = 0;

    // Slot 19: checks patient id and password as validate does and, in the same request, that
    // the study is the patient's own: its study item carries the protocol id of the patient's
    // enlistment and lists the version. Code -3 when it is not. study gets the study item as
    // it was read for the check (belonging to no Database); nothing is read from MongoDB when
    // the capture server refuses the patient.
    virtual bool validateStudy(const std::string& patientId, const std::string& password,
                               const std::string& studyId, const std::string& versionId,
                               std::shared_ptr<DataModel::Cfg::StudyInfo>& study,
                               Status& status) = 0;
};

}  // namespace EdcConnector
