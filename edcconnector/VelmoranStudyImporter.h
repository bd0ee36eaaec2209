#pragma once

#include <Poco/Logger.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datamodel/Status.h"
#include "edcconnector/VelmoranConnector.h"
#include "edcconnector/VelmoranResponse.h"

namespace DataModel::Cfg
{
class CollectionItem;
class Database;
class Event;
class Measurement;
class ScheduleElement;
class StudyInfo;
class StudySchedule;
class StudyVersion;
}  // namespace DataModel::Cfg

namespace EdcConnector
{

// Reads the design of one study from the capture server's administration script into a new
// configuration version: the protocol into the study item, then depth-first the schedules with
// their elements, timepoints and measurements, then the event definitions with theirs. Items are
// numbered in that order; the measurements get default widgets unless that is switched off.
//
// One importer serves one import on one thread. The connector and the status must outlive it;
// the items belong to the database given to requestStudy. A record that cannot be read fails the
// import at once, before anything is made of that record, and the request is not sent again.
class VelmoranStudyImporter
{
public:
    VelmoranStudyImporter(VelmoranConnector& connector, const std::string& scriptPath,
                          const std::string& sessionId, Status& status);

    // Whether measurements get their default widgets (true after construction).
    void setCreateWidgets(bool createWidgets) { createWidgets_ = createWidgets; }

    // Adds a new version named versionName to database and fills it from the design of the
    // protocol studyId, whose study item the database must hold; that item takes the protocol's
    // name, title and record. On false the status says why and the database holds what was made
    // up to the failure, to be discarded.
    bool requestStudy(const std::string& studyId, const std::string& versionName,
                      DataModel::Cfg::Database& database);

    std::shared_ptr<DataModel::Cfg::StudyVersion> studyVersion() const { return version_; }
    std::shared_ptr<DataModel::Cfg::StudyInfo> studyInfo() const { return study_; }

private:
    using Record = VelmoranResponse::Record;
    // The attributes of one record (as "@id" and "@name") and the texts of its fields, by
    // name. A record holds a dozen at most: a list searched in order costs less than a map.
    class Fields
    {
    public:
        void reserve(std::size_t count) { entries_.reserve(count); }
        void add(std::string name, std::string text);
        // The text of that name; raises std::out_of_range when it was not read.
        const std::string& at(std::string_view name) const;

    private:
        std::vector<std::pair<std::string, std::string>> entries_;
    };
    using RecordStep = std::function<bool(Record&, unsigned)>;
    // Makes a measurement from the record's fields; null when a field does not parse (the
    // status then says which).
    using MeasurementFactory =
        std::function<std::shared_ptr<DataModel::Cfg::Measurement>(const Fields&)>;

    // One request of the chain.
    struct Step
    {
        std::string operation;  // for the status context
        std::string name;       // the request's "name"
        std::string recordSet;
        std::string prefix;  // of its failures
    };

    bool requestProtocol(const std::string& studyId);
    bool requestStudySchedules(const std::string& studyId);
    bool requestScheduleElements(const std::string& scheduleRecordId,
                                 const std::shared_ptr<DataModel::Cfg::StudySchedule>& schedule,
                                 unsigned branchMask);
    bool requestScheduledTimepoints(const std::string& elementRecordId,
                                    const std::shared_ptr<DataModel::Cfg::ScheduleElement>& element,
                                    const std::string& zeropointActivity);
    bool requestScheduledMeasurements(const std::string& timepointRecordId,
                                      DataModel::Cfg::Event& scheduledEvent);
    bool requestEvents(const std::string& studyId);
    bool requestEventMeasurement(const std::string& eventRecordId,
                                 DataModel::Cfg::Event& unscheduledEvent);

    // Sends the request of step and runs recordStep on each record of its record set, or
    // readReply on the whole reply when given.
    bool request(const Step& step, VelmoranRequest& request, const RecordStep& recordStep,
                 const std::function<bool(VelmoranResponse&)>& readReply = nullptr);
    VelmoranRequest makeRequest(const Step& step) const;

    bool readProtocol(VelmoranResponse& response);
    bool importSchedule(Record& record, unsigned index);
    bool importElement(Record& record,
                       const std::shared_ptr<DataModel::Cfg::StudySchedule>& schedule,
                       unsigned branchMask);
    bool importTimepoint(Record& record,
                         const std::shared_ptr<DataModel::Cfg::ScheduleElement>& element,
                         const std::string& zeropointActivity);
    bool importEventDefinition(Record& record);

    bool importMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createNumberMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createBoolMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createEnumMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createBlobMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createDateTimeMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createDateMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createTimeMeasurement(Record& record, DataModel::Cfg::Event& event);
    bool createTextMeasurement(Record& record, DataModel::Cfg::Event& event);
    // The steps every data type shares: read the record's fields of those names ("name",
    // "descrp" and the type's own), make, describe, number and attach the measurement, and give
    // it its widget.
    bool addMeasurement(Record& record, DataModel::Cfg::Event& event,
                        const std::vector<std::string>& names, const MeasurementFactory& make);

    // Reads the attributes "id" and "name" (as "@id" and "@name") and the named fields into
    // fields; a field that is missing sets the status from the lookup and gives false.
    bool readRecord(Record& record, const std::vector<std::string>& names, Fields& fields);
    // Records in the item's "edc-information" where it came from: the record's id and name,
    // and the names of the fields its name and description were read from.
    static void setOrigin(DataModel::Cfg::CollectionItem& item, const Fields& fields,
                          const std::string& nameField, const std::string& descriptionField);
    // Reads occas-nr, the element's or timepoint's number.
    bool readNumber(const Fields& fields, int& number);
    // Reads the times of a timepoint, in minutes.
    bool readTimes(const Fields& fields, long long& execution, long long& reference);
    bool readReferenceTime(const std::string& text, long long& reference);
    bool readBound(const Fields& fields, const std::string& name, double& bound);
    bool readCodes(const std::string& text,
                   std::vector<std::pair<std::string, std::string>>& codes);
    // Fails the import for a field whose text does not parse, behind the current step's prefix.
    bool parseFailure(const std::string& field, const std::string& text);
    // Puts the current step's prefix before the status message that a format parser set.
    bool prefixFailure();
    bool lookupFailure(const std::string& error);
    unsigned nextSequence();

    Poco::Logger& logger_;
    std::string scriptPath_;
    VelmoranConnector& connector_;
    std::string sessionId_;
    Status& status_;
    bool createWidgets_ = true;
    std::atomic<int> sequence_{0};
    std::shared_ptr<DataModel::Cfg::StudyVersion> version_;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study_;
    // The step whose records are being read; request() sets it around its reply.
    const Step* step_ = nullptr;
};

}  // namespace EdcConnector
