// The patient connector's composite ids, stored item reads and condition resolution.

#include <Poco/Format.h>
#include <Poco/StringTokenizer.h>

#include "datamodel/Database.h"
#include "datamodel/Measurement.h"
#include "datamodel/MongoConnection.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{

// Keeps the ids that pair a stored measurement with its record on the capture server, and turns
// the measurement ids in a condition into such pairs. Resolution loads each named measurement from
// the database, asks the server for its record, joins the two ids with an underscore and remaps
// the condition at the end. The event and widget entries first put the configured condition on the
// app object, then resolve it there. The prefetch methods gather ids beforehand so that many items
// are asked for together.
void VelmoranPatientConnector::splitItemId(const std::string& id, std::string& first,
                                           std::string& second)
{
    const Poco::StringTokenizer pieces(
        id, "_", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
    if (pieces.count() > 0)
        first = pieces[0];
    if (pieces.count() > 1)
        second = pieces[1];
}

// Only parts that are not empty and hold no underscore come back unchanged from splitItemId: "m1"
// and "812" give "m1_812", which splits into the same two, while "a_b" and "7" would come back as
// "a" and "b".
std::string VelmoranPatientConnector::joinItemId(const std::string& first,
                                                 const std::string& second)
{
    return first + "_" + second;
}

bool VelmoranPatientConnector::readItem(DataModel::Cfg::MongoConnection& connection,
                                        DataModel::Cfg::CollectionItem& item, const std::string& id,
                                        Status& status)
{
    std::string error;
    if (connection.loadItemById(item, id, error))
        return true;
    // Every load failure is reported under this one code; the text from the connection tells the
    // causes apart.
    status.set(Status::studyUnreadable, error);
    logger_.warning(error);
    return false;
}

bool VelmoranPatientConnector::readValueUnder(const std::string& patientId,
                                              const std::string& password,
                                              const DataModel::Cfg::Measurement& measurement,
                                              const std::string& parentId,
                                              const std::string& parentType, std::string& recordId,
                                              std::string& value, Status& status)
{
    // Stops before any request is sent, so a missing parent is reported with the measurement and
    // the record type it was sought under.
    if (parentId.empty())
    {
        return fail(status, Poco::format("measurement '%s' has no '%s' record to be read under",
                                         measurement.currentId(), parentType));
    }
    // The shared request fills these two, but this caller has no use for them.
    std::string dataType, inputFormat;
    // A measurement without a "field_name" passes an empty name, for which the request leaves out
    // its name filter and the first record under the parent is taken.
    return requestMeasurementValue(patientId, password,
                                   measurement.edcInformation("field_name", ""), parentId,
                                   parentType, recordId, value, dataType, inputFormat, status);
}

bool VelmoranPatientConnector::resolveConditionIds(const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& studyId,
                                                   const std::string& timepointId,
                                                   DataModel::Condition* condition, Status& status)
{
    // Checked before a connection is made; status is left as it was, so the caller gets false
    // without a reason.
    if (condition == nullptr)
        return false;
    DataModel::Cfg::MongoConnection connection(settings().dbHost, settings().dbPort);
    std::vector<std::string> ids;
    condition->collectMeasurementIds(ids);
    // Asks for all the named measurements together, ahead of the loop in the other overload that
    // loads them one by one.
    connection.prefetch(studyId, DataModel::Cfg::Measurement::collectionName, ids);
    return resolveConditionIds(connection, patientId, password, studyId, timepointId, condition,
                               status);
}

// All or nothing: the new ids are collected aside and applied after the last one is resolved, so a
// failure midway leaves the condition with its stored ids.
bool VelmoranPatientConnector::resolveConditionIds(DataModel::Cfg::MongoConnection& connection,
                                                   const std::string& patientId,
                                                   const std::string& password,
                                                   const std::string& studyId,
                                                   const std::string& timepointId,
                                                   DataModel::Condition* condition, Status& status)
{
    if (condition == nullptr)
        return false;
    std::vector<std::string> ids;
    condition->collectMeasurementIds(ids);
    DataModel::IdMap composite;
    for (const auto& id : ids)
    {
        // Declared before the measurement that is given its address, so it is destroyed after it.
        DataModel::Cfg::Database database(studyId);
        auto measurement = DataModel::Cfg::Measurement::create(&database);
        if (!readItem(connection, *measurement, id, status))
            return false;
        // Only recordId goes into the composite id; value is there because the read returns both.
        // The "scm" record is tried first and the "atp" one only when that fails.
        std::string recordId, value;
        // Without an occurrence there is no "atp" record to fall back on.
        const bool found =
            readValueUnder(patientId, password, *measurement, measurement->edcInformation("id", ""),
                           "scm", recordId, value, status) ||
            (!timepointId.empty() && readValueUnder(patientId, password, *measurement, timepointId,
                                                    "atp", recordId, value, status));
        if (!found)
            return false;
        composite.emplace(id, joinItemId(id, recordId));
    }
    condition->remapIds(composite);
    return true;
}

// The condition has to be set before the call, because resolution works on the event's condition.
// Without one the result is false, and after a failed resolution the event still carries the
// condition with unresolved ids.
bool VelmoranPatientConnector::resolveEventCondition(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& timepointId, DataModel::App::Event& event,
    const DataModel::Cfg::Event& configuration, Status& status)
{
    event.setCondition(configuration.condition());
    return resolveConditionIds(patientId, password, studyId, timepointId, event.condition().get(),
                               status);
}

bool VelmoranPatientConnector::resolveWidgetCondition(
    const std::string& patientId, const std::string& password, const std::string& studyId,
    const std::string& timepointId, DataModel::App::Widget& widget,
    const DataModel::Cfg::Widget& configuration, Status& status)
{
    widget.setCondition(configuration.condition());
    return resolveConditionIds(patientId, password, studyId, timepointId, widget.condition().get(),
                               status);
}

// Works in two rounds because the measurement ids are known only once the widgets have been
// loaded.
void VelmoranPatientConnector::prefetchWidgets(DataModel::Cfg::MongoConnection& connection,
                                               const std::string& studyId,
                                               const std::vector<std::string>& widgetIds)
{
    connection.prefetch(studyId, DataModel::Cfg::Widget::collectionName, widgetIds);
    DataModel::Cfg::Database database(studyId);
    std::vector<std::string> measurementIds;
    for (const auto& widgetId : widgetIds)
    {
        auto widget = DataModel::Cfg::Widget::create(&database);
        std::string error;
        // A prefetch only prepares later reads, so an unreadable widget is passed over and its
        // error dropped rather than ending the round for the others.
        if (!connection.loadItemById(*widget, widgetId, error))
            continue;
        const auto& ids = widget->measurementIds();
        measurementIds.insert(measurementIds.end(), ids.begin(), ids.end());
        // Measurements named by a widget's condition join the same list as those it links to, so
        // one prefetch covers both.
        if (const auto& condition = widget->condition(); condition && condition->object())
            condition->collectMeasurementIds(measurementIds);
    }
    connection.prefetch(studyId, DataModel::Cfg::Measurement::collectionName, measurementIds);
}

// Merges the ids of all the conditions into one prefetch; null conditions are allowed in the list.
void VelmoranPatientConnector::prefetchConditions(
    DataModel::Cfg::MongoConnection& connection, const std::string& studyId,
    const std::vector<std::shared_ptr<DataModel::Condition>>& conditions)
{
    std::vector<std::string> ids;
    for (const auto& condition : conditions)
    {
        // One without a document fails where it is resolved, as it would without this read.
        if (condition && condition->object())
            condition->collectMeasurementIds(ids);
    }
    connection.prefetch(studyId, DataModel::Cfg::Measurement::collectionName, ids);
}

}  // namespace EdcConnector
