/*
 * Reads a study's definition from the capture server level by level and builds the matching
 * database objects as the replies come in. requestStudy runs the protocol, the schedules and the
 * event definitions in turn; an imported record that has children requests them before the next
 * record is read, down to the measurements. A record is first read into Fields, then checked, and
 * only then made into an object. The levels share version_ and study_, the counter behind
 * nextSequence, and step_, which names the exchange being read for error messages. A record whose
 * import returns false ends the walk it belongs to.
 */
#include "edcconnector/VelmoranStudyImporter.h"

#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <limits>
#include <stdexcept>
#include <utility>

#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "edcconnector/InputFormats.h"
#include "edcconnector/TextScanner.h"

namespace EdcConnector
{

namespace
{

using DataModel::Cfg::Event;
using DataModel::Cfg::Measurement;

const std::string kLogger = "VelmoranStudyImporter";
const unsigned kUnscheduledBranch = 0x80000000;
// One list serves both kinds of measurement request: which of these fields a record needs depends
// on its data type, which is known only from the reply.
const std::string kMeasurementFields =
    "codelist-values,confirm-above,confirm-below,data-type,descrp,input-format,name,"
    "refuse-above,refuse-below,unit";

std::string context(const std::string& operation)
{
    // For "requestEvents" this gives
    // "VelmoranStudyImporter::EdcConnector::VelmoranStudyImporter::requestEvents".
    return kLogger + "::EdcConnector::VelmoranStudyImporter::" + operation;
}

// The fields every measurement reads, before those of its data type.
const std::vector<std::string> kCommonFields{"name", "descrp"};

std::vector<std::string> measurementFields(const std::vector<std::string>& typeFields)
{
    // The order matters for errors: readRecord reports the first missing name, so a record with
    // neither "name" nor "unit" is reported for "name".
    std::vector<std::string> names = kCommonFields;
    names.insert(names.end(), typeFields.begin(), typeFields.end());
    return names;
}

// Numbers are worked out in long long and tested here before the cast to int, which would
// otherwise store a different value without notice.
bool fitsInt(long long value)
{
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

VelmoranStudyImporter::VelmoranStudyImporter(VelmoranConnector& connector,
                                             const std::string& scriptPath,
                                             const std::string& sessionId, Status& status)
    : logger_(Poco::Logger::get(kLogger)),
      scriptPath_(scriptPath),
      connector_(connector),
      sessionId_(sessionId),
      status_(status)
{
}

// Sets version_ and study_, which the later steps use without testing them, so it has to come
// before any of them. The study must already be in the database under studyId; it is filled in
// here, not made.
bool VelmoranStudyImporter::requestStudy(const std::string& studyId, const std::string& versionName,
                                         DataModel::Cfg::Database& database)
{
    version_ = DataModel::Cfg::StudyVersion::createNamed(&database, versionName, "");
    study_ = database.findStudyInfoByName(studyId);
    if (!study_)
    {
        status_.setContext(context("requestStudy"));
        status_.setError("unable to find study");
        return false;
    }
    // Runs from left to right and stops at the first failure. Nothing here undoes the steps before
    // it, so after a false the database may hold a part of the study.
    return requestProtocol(studyId) && requestStudySchedules(studyId) && requestEvents(studyId);
}

bool VelmoranStudyImporter::requestProtocol(const std::string& studyId)
{
    // The four texts are the operation for the status context, the "name" parameter of the
    // request, the record set looked up in the reply, and the prefix of error messages.
    static const Step step{"requestProtocol", "protocol", "Protocol", "protocol : "};
    VelmoranRequest request = makeRequest(step);
    request.addField("short-title,protocol-id");
    // The protocol is picked by a filter on its id; the other steps name a parent record instead.
    request.addFilter("EQ", "protocol-id", studyId);
    // No record step is given because readProtocol takes the whole reply and uses its first record
    // only.
    return this->request(step, request, nullptr,
                         [this](VelmoranResponse& response) { return readProtocol(response); });
}

bool VelmoranStudyImporter::requestStudySchedules(const std::string& studyId)
{
    static const Step step{"requestStudySchedules", "study-schedule", "study-schedule",
                           "schedule : "};
    VelmoranRequest request = makeRequest(step);
    request.addField("schedule-id,descrp");
    // At this level the parent is the study's own id. The levels below pass the "id" attribute of
    // the record just imported, with a type text of their own.
    request.setParent(studyId, "pro");
    return this->request(step, request,
                         [this](Record& record, unsigned index)
                         { return importSchedule(record, index); });
}

bool VelmoranStudyImporter::requestScheduleElements(
    const std::string& scheduleRecordId,
    const std::shared_ptr<DataModel::Cfg::StudySchedule>& schedule, unsigned branchMask)
{
    static const Step step{"requestScheduleElements", "schedule-element", "schedule-element",
                           "schedule-element : "};
    VelmoranRequest request = makeRequest(step);
    request.addField("zeropoint-activity,timtab-name,descrp,occas-nr");
    request.setParent(scheduleRecordId, "sch");
    // branchMask is the same for all elements of the schedule, so it is handed through to each of
    // them.
    return this->request(step, request,
                         [&](Record& record, unsigned)
                         { return importElement(record, schedule, branchMask); });
}

bool VelmoranStudyImporter::requestScheduledTimepoints(
    const std::string& elementRecordId,
    const std::shared_ptr<DataModel::Cfg::ScheduleElement>& element,
    const std::string& zeropointActivity)
{
    static const Step step{"requestScheduledTimepoints", "scheduled-timepoint",
                           "scheduled-timepoint", "scheduled-timepoint : "};
    VelmoranRequest request = makeRequest(step);
    request.addField("activ-name,descrp,occas-nr,schedule-id,study-day,clock-time,protocol-time");
    request.setParent(elementRecordId, "sce");
    // The zero-point activity belongs to the element, but its timepoints are what it is compared
    // with, so it travels along to each of them.
    return this->request(step, request,
                         [&](Record& record, unsigned)
                         { return importTimepoint(record, element, zeropointActivity); });
}

bool VelmoranStudyImporter::requestScheduledMeasurements(const std::string& timepointRecordId,
                                                         Event& scheduledEvent)
{
    static const Step step{"requestScheduledMeasurements", "scheduled-measurement",
                           "scheduled-measurement", "scheduled-event : "};
    VelmoranRequest request = makeRequest(step);
    request.addField(kMeasurementFields);
    request.setParent(timepointRecordId, "sct");
    return this->request(step, request,
                         [&](Record& record, unsigned)
                         { return importMeasurement(record, scheduledEvent); });
}

// Adds no field names, so the document goes out without a "fields" element; the replies must still
// carry "activ-name" and "descrp", or the import fails. The request name and the record set differ
// in case.
bool VelmoranStudyImporter::requestEvents(const std::string& studyId)
{
    static const Step step{"requestEvents", "eventdefinition", "EventDefinition",
                           "eventdefinition : "};
    VelmoranRequest request = makeRequest(step);
    request.setParent(studyId, "pro");
    return this->request(
        step, request, [this](Record& record, unsigned) { return importEventDefinition(record); });
}

bool VelmoranStudyImporter::requestEventMeasurement(const std::string& eventRecordId,
                                                    Event& unscheduledEvent)
{
    static const Step step{"requestEventMeasurement", "event-measurement", "EventMeasurement",
                           "event-measurement : "};
    VelmoranRequest request = makeRequest(step);
    request.addField(kMeasurementFields);
    request.setParent(eventRecordId, "evd");
    // Measurements of unscheduled events go through the same importMeasurement as scheduled ones;
    // only the event they are added to differs.
    return this->request(step, request,
                         [&](Record& record, unsigned)
                         { return importMeasurement(record, unscheduledEvent); });
}

// Each call gives a new request with its own "uid", so the query reads uid, name, session, mode in
// that order. Mode "r" makes changesData false, so the transport does not treat the request as a
// change of data.
VelmoranRequest VelmoranStudyImporter::makeRequest(const Step& step) const
{
    VelmoranRequest request(scriptPath_);
    request.addParameter("name", step.name);
    request.addParameter("session", sessionId_);
    request.addParameter("mode", "r");
    return request;
}

// Runs one exchange. A successful reply goes to readReply when there is one, otherwise each child
// of the step's record set goes to recordStep; a step passes one of the two. It is entered again
// from within recordStep when a record requests its children, so several calls can be open at
// once, one per level.
bool VelmoranStudyImporter::request(const Step& step, VelmoranRequest& request,
                                    const RecordStep& recordStep,
                                    const std::function<bool(VelmoranResponse&)>& readReply)
{
    status_.setContext(context(step.operation));
    auto onSuccess = [&](VelmoranResponse& response)
    {
        // Kept because the step may be nested. While an element's timepoints are read, step_
        // points to their step; once they are done, a bad "occas-nr" in the next element must
        // again be reported with "schedule-element : ".
        const Step* outer = step_;
        step_ = &step;
        bool result = false;
        if (readReply)
            result = readReply(response);
        else
        {
            auto records = response.recordSet(step.recordSet);
            // A missing record set is a failure, an empty one is not: forEach then has nothing to
            // walk and returns true.
            result =
                records->isError() ? lookupFailure(records->text()) : records->forEach(recordStep);
        }
        step_ = outer;
        return result;
    };
    auto onFailure = [&](VelmoranResponse& response)
    {
        connector_.readErrorMessage(response, status_, step.prefix);
        return false;
    };
    // Both callbacks refer to locals of this call, so they must not be kept beyond it.
    return connector_.communicate(request, status_, onSuccess, onFailure);
}

bool VelmoranStudyImporter::readProtocol(VelmoranResponse& response)
{
    auto records = response.recordSet("Protocol");
    if (records->isError())
        return lookupFailure(records->text());
    // Only the first record counts; a record set without one holds no protocol to read.
    auto record = records->item(0);
    // The item error speaks only of an index, so a message naming the record set is reported in
    // its place. step_ is set here because request calls this while it reads the reply.
    if (record->isError())
        return lookupFailure(step_->prefix + Poco::format("failed to read '%s'", step_->recordSet));
    Fields fields;
    if (!readRecord(*record, {"short-title", "protocol-id"}, fields))
        return false;
    setOrigin(*study_, fields, "protocol-id", "short-title");
    study_->setEdcInformation("protocol-id", fields.at("protocol-id"));
    // The study was found by the name the caller gave; from here on it bears the id as the server
    // writes it.
    study_->setName(fields.at("protocol-id"));
    study_->setDescription(fields.at("short-title"));
    return true;
}

// Makes one schedule and then requests its elements. index is the record's place in the set and
// decides the branch bits its elements get.
bool VelmoranStudyImporter::importSchedule(Record& record, unsigned index)
{
    Fields fields;
    if (!readRecord(record, {"schedule-id", "descrp"}, fields))
        return false;
    auto schedule = DataModel::Cfg::StudySchedule::createNamed(
        version_->database(), fields.at("schedule-id"), fields.at("descrp"));
    setOrigin(*schedule, fields, "schedule-id", "descrp");
    version_->addSchedule(schedule);
    // Bit 0 is set for every schedule, next to a bit for its place: index 0 gives 1, index 1 gives
    // 3, index 2 gives 5. The modulo keeps the shift below 32, as shifting a 32-bit value further
    // is undefined.
    return requestScheduleElements(fields.at("@id"), schedule, (1u << (index % 32)) | 1u);
}

bool VelmoranStudyImporter::importElement(
    Record& record, const std::shared_ptr<DataModel::Cfg::StudySchedule>& schedule,
    unsigned branchMask)
{
    Fields fields;
    int number = 0;
    // The number is read before the element is made, so a record with a bad "occas-nr" adds
    // nothing to the schedule.
    if (!readRecord(record, {"zeropoint-activity", "timtab-name", "descrp", "occas-nr"}, fields) ||
        !readNumber(fields, number))
        return false;
    auto element = DataModel::Cfg::ScheduleElement::createNamed(
        schedule->database(), fields.at("timtab-name"), fields.at("descrp"));
    setOrigin(*element, fields, "timtab-name", "descrp");
    element->setEdcInformation("occas-nr", fields.at("occas-nr"));
    element->setBranch(branchMask);
    // Taken before the timepoints are requested, so an element's number is lower than those of
    // everything below it.
    element->setSequence(nextSequence());
    element->setNumber(number);
    // Attached before its timepoints are requested: if one of them fails, the element stays in the
    // schedule.
    schedule->addElement(element);
    return requestScheduledTimepoints(fields.at("@id"), element, fields.at("zeropoint-activity"));
}

bool VelmoranStudyImporter::importTimepoint(
    Record& record, const std::shared_ptr<DataModel::Cfg::ScheduleElement>& element,
    const std::string& zeropointActivity)
{
    Fields fields;
    int number = 0;
    long long execution = 0;
    long long reference = 0;
    // Texts first, then the numbers taken from them: readNumber and readTimes rely on fields that
    // only a successful readRecord has filled. The || stops at the first failure, so status_ keeps
    // that one's message.
    if (!readRecord(record,
                    {"activ-name", "descrp", "occas-nr", "schedule-id", "study-day", "clock-time",
                     "protocol-time"},
                    fields) ||
        !readNumber(fields, number) || !readTimes(fields, execution, reference))
        return false;
    auto event = DataModel::Cfg::ScheduledEvent::createNamed(
        element->database(), fields.at("activ-name"), fields.at("descrp"));
    setOrigin(*event, fields, "activ-name", "descrp");
    event->setEdcInformation("occas-nr", fields.at("occas-nr"));
    event->setEdcInformation("schedule-id", fields.at("schedule-id"));
    event->setSequence(nextSequence());
    event->setNumber(number);
    // The casts lose nothing, since readTimes has tested both values with fitsInt. Both are in
    // minutes.
    event->setExecutionTime(static_cast<int>(execution));
    event->setReferenceTime(static_cast<int>(reference));
    // The flag is true for a timepoint whose activity name equals the element's
    // "zeropoint-activity". The comparison is exact, including case.
    element->addScheduledEvent(event, fields.at("activ-name") == zeropointActivity);
    return requestScheduledMeasurements(fields.at("@id"), *event);
}

bool VelmoranStudyImporter::importEventDefinition(Record& record)
{
    Fields fields;
    if (!readRecord(record, {"activ-name", "descrp"}, fields))
        return false;
    auto event = DataModel::Cfg::UnscheduledEvent::createNamed(
        version_->database(), fields.at("activ-name"), fields.at("descrp"));
    setOrigin(*event, fields, "activ-name", "descrp");
    event->setEdcInformation("activ-name", fields.at("activ-name"));
    // Event definitions belong to no schedule, so they get this fixed branch instead of a mask
    // made from an index.
    event->setBranch(kUnscheduledBranch);
    event->setSequence(nextSequence());
    version_->addUnscheduledEvent(event);
    return requestEventMeasurement(fields.at("@id"), *event);
}

bool VelmoranStudyImporter::importMeasurement(Record& record, Event& event)
{
    // The data type is read on its own first, as it decides which other fields the record must
    // have.
    auto dataType = record.field("data-type");
    if (dataType->isError())
        return lookupFailure(dataType->text());
    using Creator = bool (VelmoranStudyImporter::*)(Record&, Event&);
    // Both number types share one creator, since the input format tells them apart. A new type
    // needs an entry here and, if it reads further fields, their names in kMeasurementFields.
    static const std::vector<std::pair<std::string, Creator>> creators{
        {"decimal", &VelmoranStudyImporter::createNumberMeasurement},
        {"integer", &VelmoranStudyImporter::createNumberMeasurement},
        {"yes-no", &VelmoranStudyImporter::createBoolMeasurement},
        {"codelist", &VelmoranStudyImporter::createEnumMeasurement},
        {"blob", &VelmoranStudyImporter::createBlobMeasurement},
        {"date-time", &VelmoranStudyImporter::createDateTimeMeasurement},
        {"date", &VelmoranStudyImporter::createDateMeasurement},
        {"time", &VelmoranStudyImporter::createTimeMeasurement},
        {"text", &VelmoranStudyImporter::createTextMeasurement}};
    const std::string type = dataType->text();
    for (const auto& [name, creator] : creators)
    {
        if (name == type)
            return (this->*creator)(record, event);
    }
    const std::string warning =
        Poco::format("Warning: unsupported datatype '%s'; skipping scheduled-event.", type);
    // The warning goes into the status, but true is returned: one unknown type skips that record
    // and the walk goes on with the next. A false would end the import.
    status_.setError(warning);
    logger_.error(warning);
    return true;
}

bool VelmoranStudyImporter::createNumberMeasurement(Record& record, Event& event)
{
    // Built once; the names are the same for each number record.
    static const std::vector<std::string> names =
        measurementFields({"input-format", "refuse-below", "refuse-above", "unit"});
    return addMeasurement(
        record, event, names,
        [&](const Fields& fields) -> std::shared_ptr<Measurement>
        {
            double minimum = 0;
            double maximum = 0;
            double step = 0;
            int precision = 0;
            std::string pattern;
            // Fills the range, step, precision and pattern from the format. The refusal limits
            // below may then replace the range, so this has to come first.
            if (!parseNumberFormat(fields.at("input-format"), minimum, maximum, step, precision,
                                   pattern, status_, logger_))
            {
                // The parser has put its own message into the status; only the step's prefix is
                // still wanting.
                prefixFailure();
                return nullptr;
            }
            // With a format range of 0 to 999, "30" below and "?" above give 30 to 999: a "?"
            // leaves the format's limit in place.
            if (!readBound(fields, "refuse-below", minimum) ||
                !readBound(fields, "refuse-above", maximum))
                return nullptr;
            // The middle of the final range, brought onto the step. For 30 to 999 it is 514.5
            // before rounding.
            const double defaultValue = roundToStep((maximum + minimum) * 0.5, step);
            return Measurement::createNumber(event.database(), fields.at("name"),
                                             fields.at("descrp"), minimum, maximum, step, precision,
                                             defaultValue, fields.at("unit"), pattern);
        });
}

bool VelmoranStudyImporter::createBoolMeasurement(Record& record, Event& event)
{
    return addMeasurement(record, event, kCommonFields,
                          [&](const Fields& fields) {
                              return Measurement::createBool(event.database(), fields.at("name"),
                                                             fields.at("descrp"));
                          });
}

bool VelmoranStudyImporter::createEnumMeasurement(Record& record, Event& event)
{
    static const std::vector<std::string> names = measurementFields({"codelist-values"});
    return addMeasurement(record, event, names,
                          [&](const Fields& fields) -> std::shared_ptr<Measurement>
                          {
                              // Read before anything is made, so that a bad line leaves nothing
                              // behind.
                              std::vector<std::pair<std::string, std::string>> codes;
                              // Empty text gives no codes and is no failure; the measurement then
                              // has no entries.
                              if (!readCodes(fields.at("codelist-values"), codes))
                                  return nullptr;
                              auto measurement = Measurement::createEnum(
                                  event.database(), fields.at("name"), fields.at("descrp"));
                              // The entries are added in the order of the server's lines.
                              for (const auto& [code, label] : codes)
                                  measurement->addEntry(code, label);
                              return measurement;
                          });
}

bool VelmoranStudyImporter::createBlobMeasurement(Record& record, Event& event)
{
    return addMeasurement(record, event, kCommonFields,
                          [&](const Fields& fields) {
                              return Measurement::createBlob(event.database(), fields.at("name"),
                                                             fields.at("descrp"));
                          });
}

bool VelmoranStudyImporter::createDateTimeMeasurement(Record& record, Event& event)
{
    return addMeasurement(record, event, kCommonFields,
                          [&](const Fields& fields)
                          {
                              return Measurement::createDateTime(
                                  event.database(), fields.at("name"), fields.at("descrp"),
                                  "yyyy-MM-ddTHH:mm:ss");
                          });
}

bool VelmoranStudyImporter::createDateMeasurement(Record& record, Event& event)
{
    return addMeasurement(record, event, kCommonFields,
                          [&](const Fields& fields)
                          {
                              return Measurement::createDate(event.database(), fields.at("name"),
                                                             fields.at("descrp"), "yyyy-MM-dd");
                          });
}

bool VelmoranStudyImporter::createTimeMeasurement(Record& record, Event& event)
{
    return addMeasurement(record, event, kCommonFields,
                          [&](const Fields& fields)
                          {
                              return Measurement::createTime(event.database(), fields.at("name"),
                                                             fields.at("descrp"), "HH:mm:ss");
                          });
}

bool VelmoranStudyImporter::createTextMeasurement(Record& record, Event& event)
{
    static const std::vector<std::string> names = measurementFields({"input-format"});
    return addMeasurement(record, event, names,
                          [&](const Fields& fields) -> std::shared_ptr<Measurement>
                          {
                              int maxLength = 0;
                              bool singleLine = false;
                              // Yields the greatest length and whether the text is kept to one
                              // line. On failure it has filled the status, as parseNumberFormat
                              // does.
                              if (!parseTextFormat(fields.at("input-format"), maxLength, singleLine,
                                                   status_, logger_))
                              {
                                  prefixFailure();
                                  return nullptr;
                              }
                              return Measurement::createText(event.database(), fields.at("name"),
                                                             fields.at("descrp"), maxLength,
                                                             singleLine);
                          });
}

// The part all data types share. make gets the fields named in names and returns the new
// measurement, or null after it has recorded the failure itself. make is called before this
// returns, so it may refer to the caller's locals.
bool VelmoranStudyImporter::addMeasurement(Record& record, Event& event,
                                           const std::vector<std::string>& names,
                                           const MeasurementFactory& make)
{
    Fields fields;
    if (!readRecord(record, names, fields))
        return false;
    std::shared_ptr<Measurement> measurement = make(fields);
    if (!measurement)
        return false;
    setOrigin(*measurement, fields, "name", "descrp");
    // Taken only once the measurement exists, so a record that fails uses up no number.
    measurement->setSequence(nextSequence());
    event.addMeasurement(measurement);
    if (createWidgets_)
        event.addWidget(DataModel::Cfg::Widget::createForMeasurement(measurement));
    return true;
}

bool VelmoranStudyImporter::readRecord(Record& record, const std::vector<std::string>& names,
                                       Fields& fields)
{
    fields.reserve(names.size() + 2);
    // The "@" keeps the record's own attributes apart from its fields: measurements have a field
    // "name" as well, and at returns the first match. A missing attribute gives an empty text and
    // does not fail the record.
    fields.add("@id", record.attribute("id"));
    fields.add("@name", record.attribute("name"));
    std::vector<std::string> texts;
    const auto missing = record.fieldTexts(names, texts);
    // texts may be shorter than names; it then ends before the first missing field, so the indexes
    // still agree.
    for (std::size_t i = 0; i < texts.size(); ++i)
        fields.add(names[i], std::move(texts[i]));
    return missing ? lookupFailure(missing->text()) : true;
}

void VelmoranStudyImporter::Fields::add(std::string name, std::string text)
{
    entries_.emplace_back(std::move(name), std::move(text));
}

const std::string& VelmoranStudyImporter::Fields::at(std::string_view name) const
{
    // A plain search, as a record has only a handful of entries. The reference stays valid until
    // the next add or the end of the Fields object.
    for (const auto& [entryName, text] : entries_)
    {
        if (entryName == name)
            return text;
    }
    // Reached only when code asks for a name it did not list for readRecord; a field missing from
    // the reply has failed there already.
    throw std::out_of_range("no field " + std::string(name));
}

// Stores where an object came from: the record's "id" and "name" attributes and the texts of the
// two fields that serve as its name and description. Which fields those are differs by level, so
// the caller names them.
void VelmoranStudyImporter::setOrigin(DataModel::Cfg::CollectionItem& item, const Fields& fields,
                                      const std::string& nameField,
                                      const std::string& descriptionField)
{
    static const std::string kId = "id";
    static const std::string kName = "name";
    static const std::string kFieldName = "field_name";
    static const std::string kFieldDescription = "field_desc";
    item.setEdcInformation(kId, fields.at("@id"));
    item.setEdcInformation(kName, fields.at("@name"));
    item.setEdcInformation(kFieldName, fields.at(nameField));
    item.setEdcInformation(kFieldDescription, fields.at(descriptionField));
}

bool VelmoranStudyImporter::readNumber(const Fields& fields, int& number)
{
    const std::string& text = fields.at("occas-nr");
    unsigned value = 0;
    // Commas are taken as thousands separators, so "1,234" gives 1234. A value such as 3000000000
    // fits unsigned but not int and is refused by the second test.
    if (!Poco::NumberParser::tryParseUnsigned(text, value, ',') || !fitsInt(value))
        return parseFailure("occas-nr", text);
    number = static_cast<int>(value);
    return true;
}

// Gives both times of a timepoint in minutes: execution from the study day and the clock time,
// reference from the protocol time.
bool VelmoranStudyImporter::readTimes(const Fields& fields, long long& execution,
                                      long long& reference)
{
    const std::string& dayText = fields.at("study-day");
    const std::string& clockText = fields.at("clock-time");
    const TextScanner::Result day = TextScanner::scan(dayText, "%u");
    if (day.count < 1)
        return parseFailure("study-day", dayText);
    const TextScanner::Result clock = TextScanner::scan(clockText, "%2u%2u%2u");
    // All three parts must be there, though the last one does not enter the result.
    if (clock.count < 3)
        return parseFailure("clock-time", clockText);
    // The seconds are not used.
    execution = day.numbers[0] * 1440 + clock.numbers[0] * 60 + clock.numbers[1];
    // Reported for the day, as only a huge day number can bring the sum out of range.
    if (!fitsInt(execution))
        return parseFailure("study-day", dayText);
    return readReferenceTime(fields.at("protocol-time"), reference);
}

bool VelmoranStudyImporter::readReferenceTime(const std::string& text, long long& reference)
{
    reference = 0;
    // An empty protocol time is allowed and means 0.
    if (text.empty())
        return true;
    // The sign is taken off first because the scan formats read unsigned numbers. It counts for
    // the whole time, not just for its first part.
    const bool negative = text.front() == '-';
    const std::string rest = negative ? text.substr(1) : text;
    long long days = 0;
    long long hours = 0;
    long long minutes = 0;
    // The long form is tried first. "1d 2h 30m" gives 1440 + 120 + 30 = 1590, and "-1d 2h 30m"
    // gives -1590.
    const TextScanner::Result full = TextScanner::scan(rest, "%ud %uh %2um");
    if (full.count == 3)
    {
        days = full.numbers[0];
        hours = full.numbers[1];
        minutes = full.numbers[2];
    }
    else
    {
        // The short form has no days: "2h 30m" gives 150.
        const TextScanner::Result short_ = TextScanner::scan(rest, "%uh %2um");
        if (short_.count != 2)
            return parseFailure("protocol-time", text);
        hours = short_.numbers[0];
        minutes = short_.numbers[1];
    }
    reference = days * 1440 + hours * 60 + minutes;
    if (negative)
        reference = -reference;
    // Tested after the sign is applied, as the range of int reaches one further below zero than
    // above.
    if (!fitsInt(reference))
        return parseFailure("protocol-time", text);
    return true;
}

bool VelmoranStudyImporter::readBound(const Fields& fields, const std::string& name, double& bound)
{
    const std::string& text = fields.at(name);
    // No limit given: bound keeps the value the caller put in.
    if (text == "?")
        return true;
    if (!Poco::NumberParser::tryParseFloat(text, bound, '.', ','))
        return parseFailure(name, text);
    return true;
}

// Reads one code and label per line, parted by a tab. Lines are trimmed and blank ones dropped. On
// failure codes may hold the lines read so far, so the caller must discard it.
bool VelmoranStudyImporter::readCodes(const std::string& text,
                                      std::vector<std::pair<std::string, std::string>>& codes)
{
    const int options = Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY;
    for (const std::string& line : Poco::StringTokenizer(text, "\n", options))
    {
        const Poco::StringTokenizer parts(line, "\t", options);
        // Empty parts are dropped too, so a line with a code but no label counts as one part and
        // fails. Parts after the second are ignored.
        if (parts.count() < 2)
            return parseFailure("codelist-values", line);
        codes.emplace_back(parts[0], parts[1]);
    }
    return true;
}

// Records a text that could not be read, in the status and in the log, and returns false so that
// callers can return the call itself.
bool VelmoranStudyImporter::parseFailure(const std::string& field, const std::string& text)
{
    const std::string message =
        (step_ ? step_->prefix : "") + Poco::format("failed to parse '%s' :: '%s'", field, text);
    status_.setError(message);
    logger_.error(message);
    return false;
}

bool VelmoranStudyImporter::prefixFailure()
{
    // Wraps the message already in the status, so it must be called once, right after the parser
    // has failed.
    if (step_)
        status_.setError(step_->prefix + status_.getMessage());
    return false;
}

// Takes the error as it is; a caller that wants the step's prefix has to put it in front.
bool VelmoranStudyImporter::lookupFailure(const std::string& error)
{
    status_.setError(error);
    logger_.error(error);
    return false;
}

unsigned VelmoranStudyImporter::nextSequence()
{
    // fetch_add returns the value before the addition, so 1 is added again to give the new one.
    // Elements, events and measurements draw from the same counter, so the numbers follow the
    // order in which they were imported: an element, its first timepoint and that timepoint's
    // first measurement get three numbers in a row.
    return static_cast<unsigned>(sequence_.fetch_add(1) + 1);
}

}  // namespace EdcConnector
