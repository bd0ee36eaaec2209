// The patient connector's measurement values and widgets.

#include <algorithm>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{

// Builds the app's measurement values and widgets by joining two sources: configuration items read
// over a MongoDB connection and patient values requested from the capture server. Both widget
// entry points end in buildWidget, which reads the configured widget, then each configured
// measurement and its value. Ids handed to the app are joined from an item id and a capture server
// id; incoming ones are split again before use, so the two halves must keep their order. Scheduled
// and unscheduled widgets differ only in which parent id and parent type the values are looked up
// under.
bool VelmoranPatientConnector::getMeasurement(const std::string& patientId,
                                              const std::string& password, const std::string&,
                                              const std::string&, const std::string& measurementId,
                                              ValuePtr& value, Status& status)
{
    std::string itemId, recordId;
    splitItemId(measurementId, itemId, recordId);
    std::string text, dataType, inputFormat;
    if (!requestMeasurementValue(patientId, password, recordId, text, dataType, inputFormat,
                                 status))
        return false;
    value = std::make_shared<DataModel::App::Value>(text, joinItemId(itemId, recordId), "");
    return true;
}

// Appends the values in the order of the ids and stops at the first that fails. Values read before
// the failure stay in the vector, and it isn't cleared at the start, so a caller must go by the
// return value.
bool VelmoranPatientConnector::getMeasurements(const std::string& patientId,
                                               const std::string& password,
                                               const std::string& studyId,
                                               const std::string& versionId,
                                               const std::vector<std::string>& measurementIds,
                                               std::vector<ValuePtr>& values, Status& status)
{
    for (const auto& id : measurementIds)
    {
        ValuePtr value;
        if (!getMeasurement(patientId, password, studyId, versionId, id, value, status))
            return false;
        values.push_back(value);
    }
    return true;
}

// Passes an empty timepoint id, since for the parent type "scm" buildWidget takes the parent id
// from each measurement's own configuration.
bool VelmoranPatientConnector::buildScheduledWidget(DataModel::Cfg::MongoConnection& connection,
                                                    const std::string& patientId,
                                                    const std::string& password,
                                                    const std::string& studyId,
                                                    const std::string& widgetId, WidgetPtr& widget,
                                                    Status& status)
{
    return buildWidget(connection, patientId, password, studyId, widgetId, "", "scm", widget,
                       status);
}

// With the parent type "atp" the given timepoint id becomes the parent of every measurement value
// in the widget.
bool VelmoranPatientConnector::buildUnscheduledWidget(
    DataModel::Cfg::MongoConnection& connection, const std::string& patientId,
    const std::string& password, const std::string& studyId, const std::string& widgetId,
    const std::string& timepointId, WidgetPtr& widget, Status& status)
{
    return buildWidget(connection, patientId, password, studyId, widgetId, timepointId, "atp",
                       widget, status);
}

// Sets widget before its measurements are read. A false return can therefore leave a partly filled
// widget behind, which callers must not use.
bool VelmoranPatientConnector::buildWidget(DataModel::Cfg::MongoConnection& connection,
                                           const std::string& patientId,
                                           const std::string& password, const std::string& studyId,
                                           const std::string& widgetId,
                                           const std::string& timepointId,
                                           const std::string& parentType, WidgetPtr& widget,
                                           Status& status)
{
    DataModel::Cfg::Database database(studyId);
    auto configured = DataModel::Cfg::Widget::create(&database);
    if (!readItem(connection, *configured, widgetId, status))
        return false;
    // The second half of the id is the configured "id" entry, or an empty text when the
    // configuration has none.
    widget = std::make_shared<DataModel::App::Widget>(
        configured->widgetType().code(), configured->name(), configured->description(),
        joinItemId(configured->currentId(), configured->edcInformation("id", "")));
    widget->setTypeInformationList(configured->typeInformationList());
    widget->setAppInformation(configured->appInformation());
    widget->setSequence(configured->sequence());
    // The build goes on whatever this call leaves in status; only a failed item or value read ends
    // it.
    resolveItemCondition(connection, patientId, password, studyId, timepointId, *widget,
                         *configured, status);
    const bool scheduled = parentType == "scm";
    for (const auto& measurementId : configured->measurementIds())
    {
        auto measurement = DataModel::Cfg::Measurement::create(&database);
        if (!readItem(connection, *measurement, measurementId, status))
            return false;
        std::string recordId, value;
        // A scheduled widget can have a different parent for each measurement; an unscheduled one
        // uses the same timepoint for all of them.
        const std::string parentId =
            scheduled ? measurement->edcInformation("id", "") : timepointId;
        // Fills recordId as well as the value. The id joined from it below is what
        // setMeasurementValue later splits to find the record to write.
        if (!readValueUnder(patientId, password, *measurement, parentId, parentType, recordId,
                            value, status))
            return false;
        widget->addMeasurement(std::make_shared<DataModel::App::Value>(
            value, joinItemId(measurement->currentId(), recordId), ""));
    }
    return true;
}

// The first half of the event id finds the configured event, the second is the timepoint used for
// unscheduled widgets. New widgets are appended, and the whole vector is then sorted, including
// entries the caller passed in.
bool VelmoranPatientConnector::getWidgets(const std::string& patientId, const std::string& password,
                                          const std::string& studyId, const std::string&,
                                          const std::string& eventId, bool routeScheduled,
                                          std::vector<WidgetPtr>& widgets, Status& status)
{
    std::string itemId, timepointId;
    splitItemId(eventId, itemId, timepointId);
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    DataModel::Cfg::Database database(studyId);
    // Each attempt to load needs a fresh object of the matching kind, so the event is made here
    // and not reused.
    const auto eventOf = [&](bool scheduledKind) -> std::shared_ptr<DataModel::Cfg::Event>
    {
        if (scheduledKind)
            return DataModel::Cfg::ScheduledEvent::create(&database);
        return DataModel::Cfg::UnscheduledEvent::create(&database);
    };
    // The route's kind first; when neither kind holds the id, its read's error is reported.
    bool scheduled = routeScheduled;
    std::shared_ptr<DataModel::Cfg::Event> event = eventOf(scheduled);
    std::string error;
    if (!connection.loadItemById(*event, itemId, error))
    {
        // The flag flips together with the event, because the loop below chooses the kind of build
        // by it. A scheduled route whose id turns out to be an unscheduled event thus gets its
        // values by timepoint.
        scheduled = !scheduled;
        event = eventOf(scheduled);
        std::string otherError;
        if (!connection.loadItemById(*event, itemId, otherError))
        {
            status.set(Status::studyUnreadable, error);
            logger_.warning(error);
            return false;
        }
    }
    // Handed all the widget ids at once, ahead of the loop that builds them one by one over the
    // same connection.
    prefetchWidgets(connection, studyId, event->widgetIds());
    for (const auto& widgetId : event->widgetIds())
    {
        WidgetPtr widget;
        const bool built = scheduled
                               ? buildScheduledWidget(connection, patientId, password, studyId,
                                                      widgetId, widget, status)
                               : buildUnscheduledWidget(connection, patientId, password, studyId,
                                                        widgetId, timepointId, widget, status);
        // A widget that can't be built is left out and the others still follow, so a true return
        // doesn't promise one widget for each configured id.
        if (built)
            widgets.push_back(widget);
    }
    // Widgets of equal sequence numbers keep the event's order.
    std::stable_sort(widgets.begin(), widgets.end(),
                     [](const WidgetPtr& a, const WidgetPtr& b)
                     { return a->sequence() < b->sequence(); });
    return true;
}

// Nothing here tells which kind of widget the id means, so the scheduled build is tried first and
// the unscheduled one only when that fails. The result of the second build is then the result of
// the call.
bool VelmoranPatientConnector::getWidget(const std::string& patientId, const std::string& password,
                                         const std::string& studyId, const std::string&,
                                         const std::string& widgetId, WidgetPtr& widget,
                                         Status& status)
{
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::string itemId, timepointId;
    splitItemId(widgetId, itemId, timepointId);
    // Takes the item id alone, without the timepoint half, as the builds below do.
    prefetchWidgets(connection, studyId, {itemId});
    if (buildScheduledWidget(connection, patientId, password, studyId, itemId, widget, status))
        return true;
    return buildUnscheduledWidget(connection, patientId, password, studyId, itemId, timepointId,
                                  widget, status);
}

}  // namespace EdcConnector
