// The patient connector's scheduled and unscheduled events.

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "datamodel/Database.h"
#include "datamodel/MongoConnection.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::UnscheduledEvent;

using Clauses = std::vector<Poco::MongoDB::Document::Ptr>;
using EventList = std::vector<std::shared_ptr<ScheduledEvent>>;

// Dotted paths reach into the nested edc-information document when used as query keys or in a
// projection. byOccasion reads the same two fields back from the loaded events, so both have to
// stay in kListed.
const std::string kOccasion = "edc-information.occas-nr";
const std::string kSchedule = "edc-information.schedule-id";
// The fields of a scheduled event that the list and its app view read: the list takes the events
// with these alone. The whole widget list: a projection on "_widgets.id" would leave out an entry
// that is no link, which the event's own read refuses.
const std::vector<std::string> kListed = {"name",    "description",  "edc-information.id",
                                          kOccasion, kSchedule,      "condition",
                                          "window",  "notification", "_widgets"};

// Builds a single equality test. Passing the value as a std::string makes it a BSON string, so it
// is compared literally and never parsed as a query.
Poco::MongoDB::Document::Ptr clause(const std::string& key, const std::string& value)
{
    Poco::MongoDB::Document::Ptr document = new Poco::MongoDB::Document;
    document->add(key, value);
    return document;
}

// {"$and": [{"enabled": true}, {"_version.id": versionId}, more...]}; the values from outside
// are BSON strings, so no text of theirs becomes an operator.
Poco::MongoDB::Document enabledInVersion(const std::string& versionId, const Clauses& more = {})
{
    Poco::MongoDB::Array::Ptr terms = new Poco::MongoDB::Array;
    // A BSON array is stored as a document whose keys are the positions written as text, so the
    // two fixed terms take "0" and "1" and the terms in more are numbered from 2. With one extra
    // clause the array ends at "2".
    terms->addNewDocument("0").add("enabled", true);
    terms->addNewDocument("1").add("_version.id", versionId);
    int index = 2;
    for (const auto& term : more)
        terms->add(std::to_string(index++), term);
    Poco::MongoDB::Document selector;
    selector.add("$and", terms);
    return selector;
}

// The selection of the scheduled events of one open occasion: occasion "0" stands for events
// outside any one schedule.
Clauses occasionClauses(const std::string& occasion, const std::string& scheduleId)
{
    // The schedule is left out here because an event of occasion "0" counts whatever schedule-id
    // it carries; adding the clause would drop those stored under another schedule.
    if (occasion == "0")
        return {clause(kOccasion, occasion)};
    return {clause(kOccasion, occasion), clause(kSchedule, scheduleId)};
}

// The selection of the events of every open occasion at once, growing with the number of
// distinct occasions only: occasion "0" whatever the schedule, and the others in one "$in"
// within the patient's schedule. occasions must not be empty.
Poco::MongoDB::Document::Ptr openOccasionsClause(const std::set<std::string>& occasions,
                                                 const std::string& scheduleId)
{
    // For the occasions 0, 3 and 4 in schedule S this yields an "$or" of two alternatives:
    // occas-nr equal to "0", or occas-nr in ["3", "4"] together with schedule-id S. For 0 alone,
    // or for 3 and 4 alone, the one alternative is returned without an "$or".
    Clauses alternatives;
    if (occasions.count("0"))
        alternatives.push_back(clause(kOccasion, "0"));
    Poco::MongoDB::Array::Ptr numbers = new Poco::MongoDB::Array;
    // Serves both as the array key of the next number and as the count of occasions other than
    // "0", so zero after the loop means that no scheduled alternative is needed.
    int index = 0;
    for (const auto& occasion : occasions)
    {
        if (occasion != "0")
            numbers->add(std::to_string(index++), occasion);
    }
    if (index > 0)
    {
        // Two keys in one document must both match, which ties the schedule to the numbered
        // occasions without touching the alternative for "0".
        Poco::MongoDB::Document::Ptr scheduled = new Poco::MongoDB::Document;
        scheduled->addNewDocument(kOccasion).add("$in", numbers);
        scheduled->add(kSchedule, scheduleId);
        alternatives.push_back(scheduled);
    }
    if (alternatives.size() == 1)
        return alternatives.front();
    // Reached with two alternatives, or with none if the precondition is broken; MongoDB rejects
    // an "$or" over an empty array.
    Poco::MongoDB::Array::Ptr any = new Poco::MongoDB::Array;
    for (std::size_t i = 0; i < alternatives.size(); ++i)
        any->add(std::to_string(i), alternatives[i]);
    Poco::MongoDB::Document::Ptr either = new Poco::MongoDB::Document;
    either->add("$or", any);
    return either;
}

// The events found for the open occasions, by the occasion each belongs to, each occasion's in
// the order found.
std::unordered_map<std::string, EventList> byOccasion(const EventList& events,
                                                      const std::string& scheduleId)
{
    // Applies the rule of occasionClauses to the loaded events, so a group holds what a separate
    // find for that occasion would select. The groups share the event objects with the input list
    // and copy none, which keeps lookups by event address valid.
    std::unordered_map<std::string, EventList> grouped;
    for (const auto& event : events)
    {
        const std::string occasion = event->edcInformation("occas-nr", "");
        if (occasion == "0" || event->edcInformation("schedule-id", "") == scheduleId)
            grouped[occasion].push_back(event);
    }
    return grouped;
}

// Collects what prefetchConditions takes. The result has one entry per event in the same order,
// and whatever condition() returns is passed on unfiltered.
template <class T>
std::vector<std::shared_ptr<DataModel::Condition>> conditionsOf(
    const std::vector<std::shared_ptr<T>>& events)
{
    std::vector<std::shared_ptr<DataModel::Condition>> conditions;
    for (const auto& event : events)
        conditions.push_back(event->condition());
    return conditions;
}

}  // namespace

// Splits a composite id, reads the configured item named by its first half and hands the second
// half back through second, whose meaning is up to the caller. The item is created with the
// address of database, so the caller provides that object and keeps it in scope while using the
// item. Returns null if the item cannot be read.
template <class T>
std::shared_ptr<T> VelmoranPatientConnector::readByCompositeId(
    DataModel::Cfg::MongoConnection& connection, DataModel::Cfg::Database& database,
    const std::string& compositeId, std::string& second, Status& status)
{
    std::string first;
    splitItemId(compositeId, first, second);
    auto item = T::create(&database);
    if (!readItem(connection, *item, first, status))
        return nullptr;
    // Done here once so that the callers can go straight to resolveItemCondition on the same
    // connection.
    prefetchConditions(connection, database.name(), {item->condition()});
    return item;
}

// Common frame of the calls that handle one event or template. The database, the connection and
// the configured item are local to this call, so use must finish its work with them before
// returning and must not keep references to them; it hands results out through variables it
// captures.
template <class T>
bool VelmoranPatientConnector::withConfigured(
    const std::string& studyId, const std::string& compositeId, Status& status,
    const std::function<bool(DataModel::Cfg::MongoConnection&, T&, const std::string&)>& use)
{
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string second;
    auto configured = readByCompositeId<T>(connection, database, compositeId, second, status);
    // If the item could not be read, use is not called and the result is false; otherwise the
    // result is that of use. A callback with side effects, such as createEvent, therefore never
    // runs for an id without a readable configuration.
    return configured && use(connection, *configured, second);
}

// Lists the scheduled events of the patient's open occasions. The configuration comes from the
// database, the timepoints and values from the server, and the two are joined by the event's
// edc-information id. Results are appended to events, and each return of false comes before the
// first append, so a failed call leaves the list as it was.
bool VelmoranPatientConnector::getScheduledEvents(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<ScheduledEventPtr>& events, Status& status)
{
    std::vector<std::string> occasions;
    std::string scheduleId;
    std::string protocolId;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    // The order matters: requestStudyState fills the protocolId that ownsStudy checks against the
    // requested study and version. Nothing is read from the study's database until both have
    // succeeded.
    if (!requestStudyState(patientId, password, occasions, scheduleId, protocolId, status) ||
        !ownsStudy(protocolId, studyId, versionId, study, status))
        return false;
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    // The events of every open occasion with one find, then listed occasion by occasion, each
    // occasion's in the server's order.
    EventList open;
    // Keyed by the address of the event object. The lists open and configured keep the events
    // alive until the end of this method, so no address can be reused for another event while the
    // map is in use.
    WidgetLinks widgetLinks;
    const std::set<std::string> distinct(occasions.begin(), occasions.end());
    // openOccasionsClause needs at least one occasion. Without any, open stays empty and the loops
    // below have nothing to do.
    if (!distinct.empty())
        loadListedEvents(connection,
                         enabledInVersion(versionId, {openOccasionsClause(distinct, scheduleId)}),
                         kListed, database, open, widgetLinks);
    auto grouped = byOccasion(open, scheduleId);
    EventList configured;
    std::set<std::string> listed;
    // For the occasions 3, 0, 3 the first two are served from the combined find, in that order,
    // and the last 3 costs one more find that yields separate objects. That find must add to
    // configured, which by then holds the events of the earlier occasions.
    for (const auto& occasion : occasions)
    {
        // An occasion named twice lists its events twice, each read on its own: the app items
        // take over (and resolve) the conditions of the configured ones.
        if (!listed.insert(occasion).second)
        {
            loadListedEvents(connection,
                             enabledInVersion(versionId, occasionClauses(occasion, scheduleId)),
                             kListed, database, configured, widgetLinks);
            continue;
        }
        // An open occasion for which nothing was found gets an empty list here, so it contributes
        // nothing and is no error.
        const EventList& ofOccasion = grouped[occasion];
        configured.insert(configured.end(), ofOccasion.begin(), ofOccasion.end());
    }
    // Also prefetches what the events' conditions read.
    std::vector<std::string> widgetIds;
    // Gathers the links of the whole list first, so that one collecting call and one request for
    // timepoint values serve all the events instead of a round trip per event. Repeated ids are
    // not removed here.
    for (const auto& event : configured)
    {
        const auto& links = widgetLinks[event.get()];
        widgetIds.insert(widgetIds.end(), links.begin(), links.end());
    }
    std::string measurementIds;
    collectScheduledMeasurementIds(connection, studyId, configured, widgetIds, measurementIds);
    TimepointMap timepoints;
    if (!requestTimepointValues(patientId, password, measurementIds, timepoints, status))
        return false;
    for (const auto& event : configured)
    {
        // The match is by the configured edc-information id, not by position. An event for which
        // the server returned no timepoint is skipped: with five configured events and four
        // matches, four are listed. Events with the same id, as from an occasion named twice,
        // share one timepoint.
        const auto timepoint = timepoints.find(event->edcInformation("id", ""));
        if (timepoint == timepoints.end())
            continue;
        events.push_back(appEvent(connection, patientId, password, studyId, *event,
                                  timepoint->second->id(), timepoint->second->value(), status));
    }
    return true;
}

// Turns a configured event and its timepoint into the item shown in the app. The list and the
// single read both go through here, so they give the same fields and the same form of id: the
// configuration's current id joined with the timepoint id.
VelmoranPatientConnector::ScheduledEventPtr VelmoranPatientConnector::appEvent(
    DataModel::Cfg::MongoConnection& connection, const std::string& patientId,
    const std::string& password, const std::string& studyId, const ScheduledEvent& configuration,
    const std::string& timepointId, const std::string& value, Status& status)
{
    auto event = std::make_shared<DataModel::App::ScheduledEvent>(
        configuration.name(), configuration.description(),
        joinItemId(configuration.currentId(), timepointId));
    event->setNotification(configuration.notification());
    // The empty argument stands where appUnscheduledEvent passes its occurrence id; a scheduled
    // event's condition is resolved without one.
    resolveItemCondition(connection, patientId, password, studyId, "", *event, configuration,
                         status);
    event->setWindow(configuration.window());
    event->setValue(value);
    return event;
}

// Reads one scheduled event by the id that appEvent built. The first half finds the configuration;
// the timepoint half is ignored and asked for again by the edc-information id. The version
// argument is unused, and event is assigned only once the server has answered.
bool VelmoranPatientConnector::getScheduledEvent(const std::string& patientId,
                                                 const std::string& password,
                                                 const std::string& studyId, const std::string&,
                                                 const std::string& eventId,
                                                 ScheduledEventPtr& event, Status& status)
{
    return withConfigured<ScheduledEvent>(
        studyId, eventId, status,
        [&](DataModel::Cfg::MongoConnection& connection, ScheduledEvent& configured,
            const std::string&)
        {
            // Of the three values filled by the request, the timepoint id and the expected value
            // go into the event; complete is received but plays no part in the result.
            std::string timepointId, expected, complete;
            if (!requestTimepointValue(patientId, password, configured.edcInformation("id", ""),
                                       "sct", "", timepointId, expected, complete, status))
                return false;
            event = appEvent(connection, patientId, password, studyId, configured, timepointId,
                             expected, status);
            return true;
        });
}

// Offers the configured unscheduled events that the server currently allows this patient to start.
// As in the scheduled list, the server's answer supplies the protocolId for the ownership check,
// and templates is only appended to after both have succeeded.
bool VelmoranPatientConnector::getUnscheduledEventTemplates(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<TemplatePtr>& templates, Status& status)
{
    std::vector<std::string> allowed;
    std::string protocolId;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    if (!requestAllowedEvents(patientId, password, allowed, protocolId, status) ||
        !ownsStudy(protocolId, studyId, versionId, study, status))
        return false;
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::vector<std::shared_ptr<UnscheduledEvent>> configured;
    connection.loadUnscheduledEventsWhere(enabledInVersion(versionId), configured, &database);
    std::vector<std::shared_ptr<UnscheduledEvent>> startable;
    for (const auto& event : configured)
    {
        // The server's list is matched against the configured name, exactly and with case. If it
        // allows A and B while B and C are configured, only B remains. The result keeps the order
        // of the configured events, not that of the server's list.
        if (std::find(allowed.begin(), allowed.end(), event->name()) != allowed.end())
            startable.push_back(event);
    }
    // Runs after the filter so that conditions of events the patient cannot start are not fetched.
    prefetchConditions(connection, studyId, conditionsOf(startable));
    for (const auto& event : startable)
    {
        // A template has no occurrence yet, so its id pairs the current id with the
        // edc-information id. The calls that take a template id use the first half alone.
        auto eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
            event->name(), event->description(),
            joinItemId(event->currentId(), event->edcInformation("id", "")));
        resolveItemCondition(connection, patientId, password, studyId, "", *eventTemplate, *event,
                             status);
        templates.push_back(eventTemplate);
    }
    return true;
}

// Reads one template and gives it the same id as in the list. It does not ask the server whether
// the event is allowed; that filter belongs to the list.
bool VelmoranPatientConnector::getUnscheduledEventTemplate(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, TemplatePtr& eventTemplate, Status& status)
{
    return withConfigured<UnscheduledEvent>(
        studyId, templateId, status,
        [&](DataModel::Cfg::MongoConnection& connection, UnscheduledEvent& configured,
            const std::string&)
        {
            eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
                configured.name(), configured.description(),
                joinItemId(configured.currentId(), configured.edcInformation("id", "")));
            resolveItemCondition(connection, patientId, password, studyId, "", *eventTemplate,
                                 configured, status);
            return true;
        });
}

// Starts an unscheduled event from a template. Each successful call asks the server for another
// event, so repeating it is not the same as reading the result again; for that there is
// getUnscheduledEvent.
bool VelmoranPatientConnector::createUnscheduledEvent(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, UnscheduledEventPtr& event, Status& status)
{
    return withConfigured<UnscheduledEvent>(
        studyId, templateId, status,
        [&](DataModel::Cfg::MongoConnection& connection, UnscheduledEvent& configured,
            const std::string&)
        {
            std::string eventId, value;
            // The server is addressed by the configured activ-name, whereas the template list
            // matches on name(). The call fills eventId, which becomes the second half of the
            // returned item's id.
            if (!createEvent(patientId, password, configured.edcInformation("activ-name", ""),
                             eventId, value, status))
                return false;
            event = appUnscheduledEvent(connection, patientId, password, studyId, configured,
                                        eventId, value, status);
            return true;
        });
}

// Reads back an event that was created earlier. Unlike the scheduled case, the second half of the
// id is needed here: one configuration can have several occurrences, and this half tells which
// one's value to request.
bool VelmoranPatientConnector::getUnscheduledEvent(const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& studyId, const std::string&,
                                                   const std::string& eventId,
                                                   UnscheduledEventPtr& event, Status& status)
{
    return withConfigured<UnscheduledEvent>(
        studyId, eventId, status,
        [&](DataModel::Cfg::MongoConnection& connection, UnscheduledEvent& configured,
            const std::string& timepointId)
        {
            std::string expected;
            if (!requestTimepointValue(patientId, password, timepointId, expected, status))
                return false;
            event = appUnscheduledEvent(connection, patientId, password, studyId, configured,
                                        timepointId, expected, status);
            return true;
        });
}

// Builds the app item for one occurrence, whether just created or read back. If the
// configuration's id is A and the server named the new event 7, the item's id joins A and 7;
// getUnscheduledEvent later splits it, reads configuration A and requests the value of 7.
VelmoranPatientConnector::UnscheduledEventPtr VelmoranPatientConnector::appUnscheduledEvent(
    DataModel::Cfg::MongoConnection& connection, const std::string& patientId,
    const std::string& password, const std::string& studyId, const UnscheduledEvent& configuration,
    const std::string& occurrenceId, const std::string& value, Status& status)
{
    auto event = std::make_shared<DataModel::App::UnscheduledEvent>(
        configuration.name(), configuration.description(),
        joinItemId(configuration.currentId(), occurrenceId));
    // The occurrence id goes along so that the condition is resolved for this occurrence, not just
    // for the configured event.
    resolveItemCondition(connection, patientId, password, studyId, occurrenceId, *event,
                         configuration, status);
    event->setValue(value);
    return event;
}

}  // namespace EdcConnector
