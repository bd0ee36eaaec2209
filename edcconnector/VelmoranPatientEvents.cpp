// The patient connector's scheduled and unscheduled events.

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <algorithm>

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

// {"$and": [{"enabled": true}, {"_version.id": versionId}, more...]}; the values are BSON
// strings, so no text from outside becomes an operator.
Poco::MongoDB::Document enabledInVersion(
    const std::string& versionId, const std::vector<std::pair<std::string, std::string>>& more = {})
{
    Poco::MongoDB::Array::Ptr terms = new Poco::MongoDB::Array;
    terms->addNewDocument("0").add("enabled", true);
    terms->addNewDocument("1").add("_version.id", versionId);
    int index = 2;
    for (const auto& [key, value] : more)
        terms->addNewDocument(std::to_string(index++)).add(key, value);
    Poco::MongoDB::Document selector;
    selector.add("$and", terms);
    return selector;
}

}  // namespace

template <class T>
std::shared_ptr<T> VelmoranPatientConnector::readByCompositeId(DataModel::Cfg::Database& database,
                                                               const std::string& compositeId,
                                                               std::string& second, Status& status)
{
    std::string first;
    splitItemId(compositeId, first, second);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    auto item = T::create(&database);
    return readItem(connection, *item, first, status) ? item : nullptr;
}

bool VelmoranPatientConnector::getScheduledEvents(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<ScheduledEventPtr>& events, Status& status)
{
    std::vector<std::string> occasions;
    std::string scheduleId;
    std::string protocolId;
    if (!requestStudyState(patientId, password, occasions, scheduleId, protocolId, status) ||
        !ownsStudy(protocolId, studyId, versionId, status))
        return false;
    DataModel::Cfg::Database database(studyId);
    std::vector<std::shared_ptr<ScheduledEvent>> configured;
    for (const auto& occasion : occasions)
    {
        std::vector<std::pair<std::string, std::string>> terms{
            {"edc-information.occas-nr", occasion}};
        // Occasion "0" stands for events outside any one schedule.
        if (occasion != "0")
            terms.emplace_back("edc-information.schedule-id", scheduleId);
        DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
        connection.loadScheduledEventsWhere(enabledInVersion(versionId, terms), configured,
                                            &database);
    }
    std::string measurementIds;
    collectScheduledMeasurementIds(patientId, password, studyId, configured, measurementIds,
                                   status);
    TimepointMap timepoints;
    if (!requestTimepointValues(patientId, password, measurementIds, timepoints, status))
        return false;
    for (const auto& event : configured)
    {
        const auto timepoint = timepoints.find(event->edcInformation("id", ""));
        if (timepoint == timepoints.end())
            continue;
        events.push_back(appEvent(patientId, password, studyId, *event, timepoint->second->id(),
                                  timepoint->second->value(), status));
    }
    return true;
}

VelmoranPatientConnector::ScheduledEventPtr VelmoranPatientConnector::appEvent(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const ScheduledEvent& configuration, const std::string& timepointId, const std::string& value,
    Status& status)
{
    auto event = std::make_shared<DataModel::App::ScheduledEvent>(
        configuration.name(), configuration.description(),
        joinItemId(configuration.currentId(), timepointId));
    event->setNotification(configuration.notification());
    resolveEventCondition(patientId, password, studyId, "", *event, configuration, status);
    event->setWindow(configuration.window());
    event->setValue(value);
    return event;
}

bool VelmoranPatientConnector::collectScheduledMeasurementIds(
    const std::string&, const std::string&, const std::string& studyId,
    const std::vector<std::shared_ptr<ScheduledEvent>>& events, std::string& ids, Status&)
{
    ids.clear();
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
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
    return true;
}

bool VelmoranPatientConnector::getScheduledEvent(const std::string& patientId,
                                                 const std::string& password,
                                                 const std::string& studyId, const std::string&,
                                                 const std::string& eventId,
                                                 ScheduledEventPtr& event, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    std::string ignored;
    auto configured = readByCompositeId<ScheduledEvent>(database, eventId, ignored, status);
    if (!configured)
        return false;
    std::string timepointId, expected, complete;
    if (!requestTimepointValue(patientId, password, configured->edcInformation("id", ""), "sct", "",
                               timepointId, expected, complete, status))
        return false;
    event = appEvent(patientId, password, studyId, *configured, timepointId, expected, status);
    return true;
}

bool VelmoranPatientConnector::getUnscheduledEventTemplates(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& versionId, std::vector<TemplatePtr>& templates, Status& status)
{
    std::vector<std::string> allowed;
    std::string protocolId;
    if (!requestAllowedEvents(patientId, password, allowed, protocolId, status) ||
        !ownsStudy(protocolId, studyId, versionId, status))
        return false;
    DataModel::Cfg::Database database(studyId);
    std::vector<std::shared_ptr<UnscheduledEvent>> configured;
    {
        DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
        connection.loadUnscheduledEventsWhere(enabledInVersion(versionId), configured, &database);
    }
    for (const auto& event : configured)
    {
        if (std::find(allowed.begin(), allowed.end(), event->name()) == allowed.end())
            continue;
        auto eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
            event->name(), event->description(),
            joinItemId(event->currentId(), event->edcInformation("id", "")));
        resolveEventCondition(patientId, password, studyId, "", *eventTemplate, *event, status);
        templates.push_back(eventTemplate);
    }
    return true;
}

bool VelmoranPatientConnector::getUnscheduledEventTemplate(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, TemplatePtr& eventTemplate, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    std::string ignored;
    auto configured = readByCompositeId<UnscheduledEvent>(database, templateId, ignored, status);
    if (!configured)
        return false;
    eventTemplate = std::make_shared<DataModel::App::UnscheduledEventTemplate>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), configured->edcInformation("id", "")));
    resolveEventCondition(patientId, password, studyId, "", *eventTemplate, *configured, status);
    return true;
}

bool VelmoranPatientConnector::createUnscheduledEvent(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string&, const std::string& templateId, UnscheduledEventPtr& event, Status& status)
{
    DataModel::Cfg::Database database(studyId);
    std::string ignored;
    auto configured = readByCompositeId<UnscheduledEvent>(database, templateId, ignored, status);
    if (!configured)
        return false;
    std::string eventId, value;
    if (!createEvent(patientId, password, configured->edcInformation("activ-name", ""), eventId,
                     value, status))
        return false;
    event = std::make_shared<DataModel::App::UnscheduledEvent>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), eventId));
    resolveEventCondition(patientId, password, studyId, eventId, *event, *configured, status);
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
    std::string timepointId;
    auto configured = readByCompositeId<UnscheduledEvent>(database, eventId, timepointId, status);
    if (!configured)
        return false;
    std::string expected;
    if (!requestTimepointValue(patientId, password, timepointId, expected, status))
        return false;
    event = std::make_shared<DataModel::App::UnscheduledEvent>(
        configured->name(), configured->description(),
        joinItemId(configured->currentId(), timepointId));
    resolveEventCondition(patientId, password, studyId, timepointId, *event, *configured, status);
    event->setValue(expected);
    return true;
}

}  // namespace EdcConnector
