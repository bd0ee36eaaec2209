// The patient connector's scheduled and unscheduled events.

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <algorithm>
#include <set>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

using DataModel::Cfg::ScheduledEvent;
using DataModel::Cfg::UnscheduledEvent;

using Terms = std::vector<std::pair<std::string, std::string>>;

// {"$and": [{"enabled": true}, {"_version.id": versionId}, {key: value}..., {"$or": [{key:
// value, ...}, ...]}]} (no "$or" without alternatives); the values are BSON strings, so no text
// from outside becomes an operator.
Poco::MongoDB::Document enabledInVersion(const std::string& versionId, const Terms& more = {},
                                         const std::vector<Terms>& alternatives = {})
{
    Poco::MongoDB::Array::Ptr terms = new Poco::MongoDB::Array;
    terms->addNewDocument("0").add("enabled", true);
    terms->addNewDocument("1").add("_version.id", versionId);
    int index = 2;
    for (const auto& [key, value] : more)
        terms->addNewDocument(std::to_string(index++)).add(key, value);
    if (!alternatives.empty())
    {
        Poco::MongoDB::Array::Ptr any = new Poco::MongoDB::Array;
        for (std::size_t i = 0; i < alternatives.size(); ++i)
        {
            auto& alternative = any->addNewDocument(std::to_string(i));
            for (const auto& [key, value] : alternatives[i])
                alternative.add(key, value);
        }
        terms->addNewDocument(std::to_string(index)).add("$or", any);
    }
    Poco::MongoDB::Document selector;
    selector.add("$and", terms);
    return selector;
}

// The selection of the scheduled events of one open occasion: occasion "0" stands for events
// outside any one schedule.
Terms occasionTerms(const std::string& occasion, const std::string& scheduleId)
{
    Terms terms{{"edc-information.occas-nr", occasion}};
    if (occasion != "0")
        terms.emplace_back("edc-information.schedule-id", scheduleId);
    return terms;
}

template <class T>
std::vector<std::shared_ptr<DataModel::Condition>> conditionsOf(
    const std::vector<std::shared_ptr<T>>& events)
{
    std::vector<std::shared_ptr<DataModel::Condition>> conditions;
    for (const auto& event : events)
        conditions.push_back(event->condition());
    return conditions;
}

bool isOfOccasion(const ScheduledEvent& event, const std::string& occasion,
                  const std::string& scheduleId)
{
    for (const auto& [key, value] : occasionTerms(occasion, scheduleId))
    {
        if (event.edcInformation(key.substr(key.find('.') + 1), "") != value)
            return false;
    }
    return true;
}

}  // namespace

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
    readAheadConditions(connection, database.name(), {item->condition()});
    return item;
}

bool VelmoranPatientConnector::getScheduledEvents(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<ScheduledEventPtr>& events, Status& status)
{
    std::vector<std::string> occasions;
    std::string scheduleId;
    std::string protocolId;
    std::shared_ptr<DataModel::Cfg::StudyInfo> study;
    if (!requestStudyState(patientId, password, occasions, scheduleId, protocolId, status) ||
        !ownsStudy(protocolId, studyId, versionId, study, status))
        return false;
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    // The events of every open occasion with one find, then listed occasion by occasion, each
    // occasion's in the server's order.
    std::vector<std::shared_ptr<ScheduledEvent>> open;
    std::vector<Terms> alternatives;
    for (const auto& occasion : occasions)
        alternatives.push_back(occasionTerms(occasion, scheduleId));
    if (!occasions.empty())
        connection.loadScheduledEventsWhere(enabledInVersion(versionId, {}, alternatives), open,
                                            &database);
    std::vector<std::shared_ptr<ScheduledEvent>> configured;
    std::set<std::string> listed;
    for (const auto& occasion : occasions)
    {
        // An occasion named twice lists its events twice, each read on its own: the app items
        // take over (and resolve) the conditions of the configured ones.
        if (!listed.insert(occasion).second)
        {
            connection.loadScheduledEventsWhere(
                enabledInVersion(versionId, occasionTerms(occasion, scheduleId)), configured,
                &database);
            continue;
        }
        for (const auto& event : open)
        {
            if (isOfOccasion(*event, occasion, scheduleId))
                configured.push_back(event);
        }
    }
    std::vector<std::string> widgetIds;
    for (const auto& event : configured)
        widgetIds.insert(widgetIds.end(), event->widgetIds().begin(), event->widgetIds().end());
    readAheadWidgets(connection, studyId, widgetIds);
    readAheadConditions(connection, studyId, conditionsOf(configured));
    std::string measurementIds;
    collectScheduledMeasurementIds(connection, studyId, configured, measurementIds);
    TimepointMap timepoints;
    if (!requestTimepointValues(patientId, password, measurementIds, timepoints, status))
        return false;
    for (const auto& event : configured)
    {
        const auto timepoint = timepoints.find(event->edcInformation("id", ""));
        if (timepoint == timepoints.end())
            continue;
        events.push_back(appEvent(connection, patientId, password, studyId, *event,
                                  timepoint->second->id(), timepoint->second->value(), status));
    }
    return true;
}

VelmoranPatientConnector::ScheduledEventPtr VelmoranPatientConnector::appEvent(
    DataModel::Cfg::MongoConnection& connection, const std::string& patientId,
    const std::string& password, const std::string& studyId, const ScheduledEvent& configuration,
    const std::string& timepointId, const std::string& value, Status& status)
{
    auto event = std::make_shared<DataModel::App::ScheduledEvent>(
        configuration.name(), configuration.description(),
        joinItemId(configuration.currentId(), timepointId));
    event->setNotification(configuration.notification());
    resolveItemCondition(connection, patientId, password, studyId, "", *event, configuration,
                         status);
    event->setWindow(configuration.window());
    event->setValue(value);
    return event;
}

bool VelmoranPatientConnector::collectScheduledMeasurementIds(
    const std::string&, const std::string&, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events, std::string& ids, Status&)
{
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::vector<std::string> widgetIds;
    for (const auto& event : events)
        widgetIds.insert(widgetIds.end(), event->widgetIds().begin(), event->widgetIds().end());
    readAheadWidgets(connection, studyId, widgetIds);
    collectScheduledMeasurementIds(connection, studyId, events, ids);
    return true;
}

void VelmoranPatientConnector::collectScheduledMeasurementIds(
    DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events, std::string& ids)
{
    ids.clear();
    DataModel::Cfg::Database database(studyId);
    // An item that cannot be read is left out: the capture server then judges the timepoint by
    // the measurements that are there, not by a list cut short.
    const auto read = [&](DataModel::Cfg::CollectionItem& item, const std::string& id)
    {
        std::string error;
        if (connection.loadItemById(item, id, error))
            return true;
        logger_.warning(error);
        return false;
    };
    for (const auto& event : events)
    {
        for (const auto& widgetId : event->widgetIds())
        {
            auto widget = DataModel::Cfg::Widget::create(&database);
            if (!read(*widget, widgetId))
                continue;
            for (const auto& measurementId : widget->measurementIds())
            {
                auto measurement = DataModel::Cfg::Measurement::create(&database);
                if (read(*measurement, measurementId))
                    ids += measurement->edcInformation("id", "") + ",";
            }
        }
    }
    if (!ids.empty())
        ids.pop_back();
}

bool VelmoranPatientConnector::getScheduledEvent(const std::string& patientId,
                                                 const std::string& password,
                                                 const std::string& studyId, const std::string&,
                                                 const std::string& eventId,
                                                 ScheduledEventPtr& event, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string ignored;
    auto configured =
        readByCompositeId<ScheduledEvent>(connection, database, eventId, ignored, status);
    if (!configured)
        return false;
    std::string timepointId, expected, complete;
    if (!requestTimepointValue(patientId, password, configured->edcInformation("id", ""), "sct", "",
                               timepointId, expected, complete, status))
        return false;
    event = appEvent(connection, patientId, password, studyId, *configured, timepointId, expected,
                     status);
    return true;
}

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
        if (std::find(allowed.begin(), allowed.end(), event->name()) != allowed.end())
            startable.push_back(event);
    }
    readAheadConditions(connection, studyId, conditionsOf(startable));
    for (const auto& event : startable)
    {
        auto eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
            event->name(), event->description(),
            joinItemId(event->currentId(), event->edcInformation("id", "")));
        resolveItemCondition(connection, patientId, password, studyId, "", *eventTemplate, *event,
                             status);
        templates.push_back(eventTemplate);
    }
    return true;
}

bool VelmoranPatientConnector::getUnscheduledEventTemplate(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, TemplatePtr& eventTemplate, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string ignored;
    auto configured =
        readByCompositeId<UnscheduledEvent>(connection, database, templateId, ignored, status);
    if (!configured)
        return false;
    eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), configured->edcInformation("id", "")));
    resolveItemCondition(connection, patientId, password, studyId, "", *eventTemplate, *configured,
                         status);
    return true;
}

bool VelmoranPatientConnector::createUnscheduledEvent(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, UnscheduledEventPtr& event, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string ignored;
    auto configured =
        readByCompositeId<UnscheduledEvent>(connection, database, templateId, ignored, status);
    if (!configured)
        return false;
    std::string eventId, value;
    if (!createEvent(patientId, password, configured->edcInformation("activ-name", ""), eventId,
                     value, status))
        return false;
    event = std::make_shared<DataModel::App::UnscheduledEvent>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), eventId));
    resolveItemCondition(connection, patientId, password, studyId, eventId, *event, *configured,
                         status);
    event->setValue(value);
    return true;
}

bool VelmoranPatientConnector::getUnscheduledEvent(const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& studyId, const std::string&,
                                                   const std::string& eventId,
                                                   UnscheduledEventPtr& event, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string timepointId;
    auto configured =
        readByCompositeId<UnscheduledEvent>(connection, database, eventId, timepointId, status);
    if (!configured)
        return false;
    std::string expected;
    if (!requestTimepointValue(patientId, password, timepointId, expected, status))
        return false;
    event = std::make_shared<DataModel::App::UnscheduledEvent>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), timepointId));
    resolveItemCondition(connection, patientId, password, studyId, timepointId, *event, *configured,
                         status);
    event->setValue(expected);
    return true;
}

}  // namespace EdcConnector
