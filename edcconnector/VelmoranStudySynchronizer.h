#pragma once

#include <Poco/Logger.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "datamodel/ObjectId.h"
#include "datamodel/Status.h"

namespace DataModel
{
class Condition;
class KeyVal;
}  // namespace DataModel

namespace DataModel::Cfg
{
class CollectionItem;
class Database;
class Event;
class Measurement;
class StudyVersion;
class Widget;
}  // namespace DataModel::Cfg

namespace EdcConnector
{

// Carries the work of study staff on a stored configuration version over to a fresh import of
// the study's design (made without widgets): what the capture server decides (items, order,
// timing, measurement settings) comes from the fresh import; what staff decide (names,
// descriptions, enabled flags, conditions, notifications, windows, widgets, study center)
// comes from the stored version, merged three ways against the capture server's previous and
// current values so that a staff change wins. Items are matched by their capture-server record
// id. Every decision is an audit entry of the fresh version, named after the user; the stored
// version's audit trail follows the items that survive. Finally every id of a stored item left
// in the fresh database is rewritten to its counterpart's.
//
// One object per synchronization, on one thread. Only the fresh database is changed; both
// databases belong to the caller, who validates and stores the result.
class VelmoranStudySynchronizer
{
public:
    VelmoranStudySynchronizer();

    // stored: the version to follow the design, with all its items; fresh: the importer's new
    // database. Both must hold exactly one version. False, with the status saying why, when they
    // do not or a number of a stored widget's type information does not parse; fresh is then
    // not to be stored. An app information or condition without JSON object throws.
    bool synchronize(const std::string& user, DataModel::Cfg::Database& stored,
                     DataModel::Cfg::Database& fresh, Status& status);

    // The three-way merges of one value: value holds the staff value and receives the result,
    // previous and current are the capture server's values at the stored version's import and
    // now. The staff value wins when it differs from previous; the result then follows the
    // rules of the key. Each returns the change line, or "" when the result equals both
    // capture-server values.
    static std::string mergeText(std::string& value, const std::string& previous,
                                 const std::string& current, const std::string& key);
    // "step".
    static std::string mergeNumber(double& value, double previous, double current,
                                   const std::string& key);
    // Never below the current capture-server minimum.
    static std::string mergeMinimum(double& value, double previous, double current,
                                    const std::string& key);
    // Never above the current capture-server maximum.
    static std::string mergeMaximum(double& value, double previous, double current,
                                    const std::string& key);
    // Kept when strictly inside minimum .. maximum, else their midpoint; then on the step grid
    // (a step that is not positive leaves it off the grid).
    static std::string mergeDefault(double& value, double previous, double current,
                                    const std::string& key, double minimum, double maximum,
                                    double step);
    // Never above the current capture-server length.
    static std::string mergeMaxLength(int& value, int previous, int current,
                                      const std::string& key);
    // Minimum and maximum of a widget's number range. When the merged range is empty the
    // capture server's current range is kept with a warning. The lines are appended in order.
    static void mergeRange(const std::string& widgetName, double& minimum, double& maximum,
                           double previousMinimum, double previousMaximum, double currentMinimum,
                           double currentMaximum, std::vector<std::string>& lines);

private:
    // A measurement of a stored widget that survives in the fresh event.
    struct Position
    {
        unsigned index;
        std::shared_ptr<DataModel::Cfg::Measurement> measurement;
        std::shared_ptr<DataModel::Cfg::Measurement> storedMeasurement;
    };
    using MeasurementsByRecord =
        std::unordered_map<std::string, std::shared_ptr<DataModel::Cfg::Measurement>>;
    // What the widget pass of one event knows about its measurements.
    struct WidgetPass
    {
        // The fresh measurements matched with a stored one, in the event's order, and the
        // first of them by capture-server record id.
        std::vector<std::shared_ptr<DataModel::Cfg::Measurement>> measurements;
        MeasurementsByRecord byRecord;
        // Ids of the stored measurements that a widget of the stored event shows, in the stored
        // widgets' own lists (the stored database is not changed).
        std::unordered_set<std::string_view> storedShown;
        // Fresh measurements that a widget shows, and those shown by stored widgets that could
        // not be carried. The fresh database lists each measurement once, under an id of its own.
        std::unordered_set<const DataModel::Cfg::Measurement*> shown;
        std::unordered_set<const DataModel::Cfg::Measurement*> needsDefault;
    };

    bool synchronizeScheduleElements(DataModel::Cfg::Database& stored,
                                     DataModel::Cfg::Database& fresh);
    bool synchronizeStudySchedules(DataModel::Cfg::Database& stored,
                                   DataModel::Cfg::Database& fresh);
    bool synchronizeScheduledEvents(DataModel::Cfg::Database& stored,
                                    DataModel::Cfg::Database& fresh);
    bool synchronizeUnscheduledEvents(DataModel::Cfg::Database& stored,
                                      DataModel::Cfg::Database& fresh);
    // Runs the item merge on every fresh item of class T, then onEvent (for events), then
    // reports every stored item without counterpart. Counterparts are found by capture-server
    // record id through an index of each list, made once.
    template <class T, class OnItem>
    bool synchronizeAll(DataModel::Cfg::Database& stored, DataModel::Cfg::Database& fresh,
                        const OnItem& onItem);
    void synchronizeItem(const std::shared_ptr<DataModel::Cfg::CollectionItem>& storedItem,
                         const std::shared_ptr<DataModel::Cfg::CollectionItem>& item);
    // Enabled flag, widgets and condition of an event with a stored counterpart.
    void synchronizeEvent(const DataModel::Cfg::Event& storedEvent,
                          const std::shared_ptr<DataModel::Cfg::Event>& event,
                          DataModel::Cfg::Database& stored, DataModel::Cfg::Database& fresh);
    // A new condition holding a deep copy of the JSON object of condition, which must hold one
    // (Poco::NullPointerException otherwise).
    static std::shared_ptr<DataModel::Condition> copyCondition(
        const DataModel::Condition& condition);
    void addDefaultWidgets(const std::shared_ptr<DataModel::Cfg::Event>& event,
                           DataModel::Cfg::Database& fresh);
    void synchronizeVersion(DataModel::Cfg::Database& stored);
    void copyAuditEntries(DataModel::Cfg::Database& stored, DataModel::Cfg::Database& fresh);

    // The widget pass of an event with a stored counterpart: each stored widget of the stored
    // event is rebuilt once over the fresh measurements it shows.
    void synchronizeWidgets(const DataModel::Cfg::Event& storedEvent,
                            const std::shared_ptr<DataModel::Cfg::Event>& event,
                            DataModel::Cfg::Database& stored, DataModel::Cfg::Database& fresh);
    // Finds the counterpart of one fresh measurement and writes its ADD or NFO line.
    void synchronizeMeasurement(const std::shared_ptr<DataModel::Cfg::Event>& event,
                                const std::shared_ptr<DataModel::Cfg::Measurement>& measurement,
                                WidgetPass& pass);
    void synchronizeWidget(const std::shared_ptr<DataModel::Cfg::Widget>& storedWidget,
                           const std::shared_ptr<DataModel::Cfg::Event>& event,
                           DataModel::Cfg::Database& stored, DataModel::Cfg::Database& fresh,
                           WidgetPass& pass);
    // Whether the stored widget can show the measurement at that position; writes the warning
    // when not.
    bool canCarry(const DataModel::Cfg::Widget& storedWidget, const Position& position);
    // The widget's attributes from the stored one, its name and description merged for a
    // single widget.
    void copyWidget(const DataModel::Cfg::Widget& storedWidget, const Position& position,
                    const std::shared_ptr<DataModel::Cfg::Widget>& widget);
    std::shared_ptr<DataModel::KeyVal> synchronizeTypeInformation(
        const DataModel::Cfg::Widget& storedWidget, const Position& position,
        const std::shared_ptr<DataModel::Cfg::Widget>& widget);
    void mergeNumberInformation(const std::shared_ptr<DataModel::KeyVal>& staff,
                                const Position& position,
                                const std::shared_ptr<DataModel::Cfg::Widget>& widget,
                                DataModel::KeyVal& merged);
    void mergeEnumInformation(const std::shared_ptr<DataModel::KeyVal>& staff,
                              const Position& position,
                              const std::shared_ptr<DataModel::Cfg::Widget>& widget,
                              DataModel::KeyVal& merged);

    void recordLinked(const std::string& line,
                      const std::shared_ptr<DataModel::Cfg::CollectionItem>& item);
    void recordNamed(const std::string& line);
    void mapId(const std::string& storedId, const std::string& freshId);

    Poco::Logger& logger_;
    std::shared_ptr<DataModel::Cfg::StudyVersion> version_;
    std::string user_;
    DataModel::IdMap idMap_;
    // The stored database's measurements by capture-server record id, each id naming the first
    // of them in list order; made once per synchronization.
    MeasurementsByRecord storedMeasurements_;
};

}  // namespace EdcConnector
