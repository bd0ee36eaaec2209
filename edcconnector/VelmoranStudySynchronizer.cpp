/*
 * Merges a stored study version into a freshly imported one and writes what changed to the fresh
 * version's audit trail. synchronize() sends schedule elements, study schedules, scheduled events
 * and unscheduled events through synchronizeAll(), which pairs items by record id, merges their
 * texts and reports stored items that are gone. For events with a stored counterpart it goes
 * deeper: stored widgets are rebuilt over the fresh measurements and their type information is
 * merged key by key. The passes share version_, which receives the audit lines, and idMap_, which
 * collects stored-to-fresh id pairs. Copying audit entries and the final remapping read idMap_, so
 * both must follow the passes.
 */
#include "edcconnector/VelmoranStudySynchronizer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"

namespace EdcConnector
{

namespace
{

using DataModel::DataType;
using DataModel::KeyVal;
using DataModel::Cfg::CollectionItem;
using DataModel::Cfg::Database;
using DataModel::Cfg::Event;
using DataModel::Cfg::Measurement;
using DataModel::Cfg::Widget;

// The arguments are key, previous, current, key, result, in that order. Poco::format checks them
// against the specifiers at run time, so %s needs a std::string, %f a double and %d an int; a
// literal or an unsigned has to be converted first.
const std::string kChangeText =
    "CHG: Velmoran '%s' was changed from '%s' to '%s', tavo '%s' was set to '%s'";
const std::string kChangeNumber =
    "CHG: Velmoran '%s' was changed from '%f' to '%f', tavo '%s' was set to '%f'";
const std::string kChangeInteger =
    "CHG: Velmoran '%s' was changed from '%d' to '%d', tavo '%s' was set to '%d'";

// A stored value that the merges cannot read; ends the synchronization with its message.
class UnreadableValue : public Poco::DataException
{
public:
    explicit UnreadableValue(const std::string& message) : Poco::DataException(message) {}
};

// The key for pairing items across the two databases. It is not currentId(), the id that idMap_
// translates from stored to fresh.
std::string recordId(const CollectionItem& item)
{
    return item.edcInformation("id", "");
}

// The items of a list by capture-server record id; an id that several items share names the
// first of them in list order, as a walk of the list would find it.
template <class T>
std::unordered_map<std::string, std::shared_ptr<T>> byRecordId(
    const DataModel::Cfg::ItemList<T>& items)
{
    std::unordered_map<std::string, std::shared_ptr<T>> index;
    index.reserve(items.size());
    items.forEach(
        [&index](std::shared_ptr<T>& item)
        {
            // emplace leaves an existing entry alone, which is what lets the first item with an id
            // win; assigning through operator[] would let the last one win.
            index.emplace(recordId(*item), item);
            return true;
        });
    return index;
}

// Gives null for an unknown id and never adds an entry, so callers can use the pointer itself to
// tell a new item from a matched one.
template <class T>
std::shared_ptr<T> foundIn(const std::unordered_map<std::string, std::shared_ptr<T>>& index,
                           const std::string& id)
{
    const auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
}

// Null values read as empty text. The enum merge takes that as a code without a staff label, while
// the number readers reject it as unreadable.
std::string text(const std::shared_ptr<KeyVal>& values, const std::string& key)
{
    return values ? values->text(key) : std::string();
}

std::string text(const Measurement& measurement, const std::string& key)
{
    return measurement.typeInformationText(key);
}

// Accepts a decimal point and commas as thousands separators, so "1,234.5" gives 1234.5. Text that
// does not parse throws, and synchronize() turns the exception into the status message.
double parsedNumber(const std::string& value, const std::string& key, const std::string& widget)
{
    double parsed = 0;
    if (!Poco::NumberParser::tryParseFloat(value, parsed, '.', ','))
        throw UnreadableValue(
            Poco::format("synchronization failed: widget '%s' holds no number for '%s': '%s'",
                         widget, key, value));
    return parsed;
}

// The number under key as its text parses. A stored number is taken as it is where that gives
// the same (KeyVal::number), without formatting and parsing it; the rest is parsed, and fails
// with its text.
double number(const std::shared_ptr<KeyVal>& values, const std::string& key,
              const std::string& widget)
{
    const std::optional<double> stored = values ? values->number(key) : std::nullopt;
    // The test is for presence, not for the value: a stored 0 is used as it is and does not fall
    // through to parsing.
    return stored ? *stored : parsedNumber(text(values, key), key, widget);
}

double number(const Measurement& measurement, const std::string& key, const std::string& widget)
{
    const std::optional<double> stored = measurement.typeInformationNumber(key);
    return stored ? *stored : parsedNumber(text(measurement, key), key, widget);
}

// Reads whole numbers only: "1,000" gives 1000, while "12.5" throws just as plain words do.
int integer(const std::string& value, const std::string& key, const std::string& widget)
{
    int parsed = 0;
    if (!Poco::NumberParser::tryParse(value, parsed, ','))
        throw UnreadableValue(
            Poco::format("synchronization failed: widget '%s' holds no number for '%s': '%s'",
                         widget, key, value));
    return parsed;
}

// Whether a widget of this type can show a single measurement of this data type.
bool familyAccepts(int widgetType, int dataType)
{
    // The upper 16 bits select the family and the lower 16 are ignored, so 0x20003 is treated as
    // 0x20000 and accepts only NUMBER. A type outside the listed families accepts only UNKNOWN.
    switch (static_cast<unsigned>(widgetType) & 0xFFFF0000u)
    {
        case 0x10000:
            return dataType == DataType::DATE || dataType == DataType::TIME ||
                   dataType == DataType::DATE_TIME;
        case 0x20000:
            return dataType == DataType::NUMBER;
        case 0x40000:
            return dataType == DataType::BOOL;
        case 0x80000:
            return dataType == DataType::TEXT;
        case 0x100000:
            return dataType == DataType::BLOB;
        case 0x200000:
            return dataType == DataType::ENUM;
        default:
            return dataType == DataType::UNKNOWN;
    }
}

// The core of the numeric merges: a value equal to previous counts as untouched by staff and
// follows the capture server. With previous 5 and current 8, a staff value of 5 becomes 8 and a
// staff value of 6 stays 6. The comparison is exact, without a tolerance.
template <class T>
double chosen(T value, T previous, T current)
{
    return value == previous ? current : value;
}

// Expects the final value, after clamping and rounding. A staff value that differs from the
// capture server gives a line even when the server changed nothing: previous 5, current 5 and
// value 6 is reported.
std::string numberLine(double value, double previous, double current, const std::string& key)
{
    if (value == previous && value == current)
        return "";
    return Poco::format(kChangeNumber, key, previous, current, key, value);
}

}  // namespace

VelmoranStudySynchronizer::VelmoranStudySynchronizer()
    : logger_(Poco::Logger::get("VelmoranStudySynchronizer"))
{
}

bool VelmoranStudySynchronizer::synchronize(const std::string& user, Database& stored,
                                            Database& fresh, Status& status)
{
    // The map must start empty, since a pair left from an earlier call would make the final
    // remapping rewrite ids that do not belong to these databases.
    idMap_.clear();
    storedMeasurements_ = byRecordId(stored.list<Measurement>());
    user_ = user;
    // May be null at this point. The loop below returns before anything dereferences it, and the
    // passes need it set because recordLinked() and recordNamed() write through it.
    version_ = fresh.studyVersion();
    // Pointers are paired with the labels so that no database is copied. The fresh one is checked
    // first, so when both lack a version the status names only that one.
    for (const auto& [database, where] : {std::make_pair(&fresh, std::string("database")),
                                          std::make_pair(&stored, std::string("stored database"))})
    {
        if (!database->studyVersion())
        {
            const std::string message =
                Poco::format("Failed to locate '%s' in the %s.", std::string("version"), where);
            logger_.error(message);
            status.setError(message);
            return false;
        }
    }
    // Unreadable numbers surface from the widget merges inside the two event passes; other
    // exceptions go on to the caller. After a failure the fresh database is half merged: items
    // handled earlier already carry staff values, and copied conditions still hold stored ids
    // because remapIds() has not run.
    try
    {
        synchronizeScheduleElements(stored, fresh);
        synchronizeStudySchedules(stored, fresh);
        synchronizeScheduledEvents(stored, fresh);
        synchronizeUnscheduledEvents(stored, fresh);
    }
    catch (const UnreadableValue& failure)
    {
        logger_.error(failure.message());
        status.setError(failure.message());
        return false;
    }
    // Comes before the audit copy because it adds the version's own id pair to idMap_; without
    // that pair, entries linked to the stored version would be left behind.
    synchronizeVersion(stored);
    copyAuditEntries(stored, fresh);
    // Has to be last: the conditions and audit entries copied before it still carry stored ids,
    // and idMap_ is complete only now.
    fresh.remapIds(idMap_);
    return true;
}

template <class T, class OnItem>
bool VelmoranStudySynchronizer::synchronizeAll(Database& stored, Database& fresh,
                                               const OnItem& onItem)
{
    // Built once before the walk, so each fresh item costs one hash lookup instead of a search
    // through the stored list.
    const auto storedItems = byRecordId(stored.list<T>());
    const bool result = fresh.list<T>().forEach(
        [&](std::shared_ptr<T>& item)
        {
            // Null for a new item. Fresh items that share a record id all get the same stored
            // counterpart, and mapId() then keeps the first pair.
            std::shared_ptr<T> counterpart = foundIn(storedItems, recordId(*item));
            synchronizeItem(counterpart, item);
            // Also called for new items, so the callback must cope with a null counterpart. It
            // runs after the item merge, which puts the item's own audit lines ahead of those for
            // its widgets.
            onItem(counterpart, item);
            return true;
        });
    const auto freshItems = byRecordId(fresh.list<T>());
    stored.list<T>().forEach(
        [&](std::shared_ptr<T>& storedItem)
        {
            const std::string id = recordId(*storedItem);
            // A removed item has no counterpart in the fresh database to link to, so the line is
            // recorded by name instead of being linked.
            if (!freshItems.count(id))
                recordNamed(Poco::format("DEL: [%s] Velmoran '%s | %s' removed.",
                                         storedItem->name(), storedItem->edcInformation("name", ""),
                                         id));
            return true;
        });
    return result;
}

bool VelmoranStudySynchronizer::synchronizeScheduleElements(Database& stored, Database& fresh)
{
    // Beyond the name, description and id handled by synchronizeItem() nothing is carried over for
    // these items, hence the empty callback.
    return synchronizeAll<DataModel::Cfg::ScheduleElement>(stored, fresh, [](auto&, auto&) {});
}

bool VelmoranStudySynchronizer::synchronizeStudySchedules(Database& stored, Database& fresh)
{
    return synchronizeAll<DataModel::Cfg::StudySchedule>(stored, fresh, [](auto&, auto&) {});
}

bool VelmoranStudySynchronizer::synchronizeScheduledEvents(Database& stored, Database& fresh)
{
    using DataModel::Cfg::ScheduledEvent;
    return synchronizeAll<ScheduledEvent>(
        stored, fresh,
        [&](const std::shared_ptr<ScheduledEvent>& storedEvent,
            const std::shared_ptr<ScheduledEvent>& event)
        {
            // A new event has no staff work to keep. It gets default widgets for its measurements
            // and skips the widget pass, so its measurements get no audit lines of their own.
            if (!storedEvent)
                return addDefaultWidgets(event, fresh);
            synchronizeEvent(*storedEvent, event, stored, fresh);
            // The notification, like the window below, is taken over without a merge and as a new
            // object, so the two databases do not share one.
            if (storedEvent->hasNotification())
                event->setNotification(
                    std::make_shared<DataModel::Notification>(*storedEvent->notification()));
            if (storedEvent->hasWindow())
                event->setWindow(std::make_shared<DataModel::Window>(*storedEvent->window()));
        });
}

bool VelmoranStudySynchronizer::synchronizeUnscheduledEvents(Database& stored, Database& fresh)
{
    using DataModel::Cfg::UnscheduledEvent;
    return synchronizeAll<UnscheduledEvent>(
        stored, fresh,
        [&](const std::shared_ptr<UnscheduledEvent>& storedEvent,
            const std::shared_ptr<UnscheduledEvent>& event)
        {
            // Same path as for scheduled events, but without notification and window.
            if (!storedEvent)
                return addDefaultWidgets(event, fresh);
            synchronizeEvent(*storedEvent, event, stored, fresh);
        });
}

// Merges name and description of a matched pair. A new item keeps its imported texts, gets an ADD
// line and adds nothing to idMap_, as there is no stored id to translate.
void VelmoranStudySynchronizer::synchronizeItem(const std::shared_ptr<CollectionItem>& storedItem,
                                                const std::shared_ptr<CollectionItem>& item)
{
    if (!storedItem)
    {
        recordLinked(Poco::format("ADD: [%s] Velmoran '%s | %s' new, tavo added '%s'", item->name(),
                                  item->edcInformation("name", ""), recordId(*item), item->name()),
                     item);
        return;
    }
    std::string name = storedItem->name();
    // The staff name is compared with the capture server's field names, not with the fresh item's
    // own name. With staff "Weight", stored field_name "WT" and fresh "WGT", "Weight" stays and
    // the line reports the change from WT to WGT; had staff left "WT", the name would become
    // "WGT".
    std::string line = mergeText(name, storedItem->edcInformation("field_name", ""),
                                 item->edcInformation("field_name", ""), "field_name");
    if (!line.empty())
        recordLinked(line, item);
    item->setName(name);
    std::string description = storedItem->description();
    line = mergeText(description, storedItem->edcInformation("field_desc", ""),
                     item->edcInformation("field_desc", ""), "field_desc");
    if (!line.empty())
        recordLinked(line, item);
    item->setDescription(description);
    // Lets conditions and audit entries that refer to the stored item find the fresh one after the
    // remapping.
    mapId(storedItem->currentId(), item->currentId());
}

void VelmoranStudySynchronizer::synchronizeEvent(const Event& storedEvent,
                                                 const std::shared_ptr<Event>& event,
                                                 Database& stored, Database& fresh)
{
    // Not merged: the stored flag replaces the imported one without an audit line.
    event->setEnabled(storedEvent.isEnabled());
    synchronizeWidgets(storedEvent, event, stored, fresh);
    // The stored ids in the copy are rewritten with the others at the end.
    if (storedEvent.hasCondition())
        event->setCondition(copyCondition(*storedEvent.condition()));
}

// Serves events and widgets alike. The result must be a separate object because fresh.remapIds()
// later rewrites the ids in it; sharing the condition would change the stored database too.
std::shared_ptr<DataModel::Condition> VelmoranStudySynchronizer::copyCondition(
    const DataModel::Condition& condition)
{
    return std::make_shared<DataModel::Condition>(condition);
}

// Measurement ids that the fresh database cannot resolve are skipped, and so are measurements for
// which createForMeasurement() gives no widget.
void VelmoranStudySynchronizer::addDefaultWidgets(const std::shared_ptr<Event>& event,
                                                  Database& fresh)
{
    for (const auto& id : event->measurementIds())
    {
        if (auto measurement = fresh.findMeasurementById(id))
        {
            if (auto widget = Widget::createForMeasurement(measurement))
                event->addWidget(widget);
        }
    }
}

// Works in three steps that build on each other: collect the stored widgets, match the event's
// measurements, rebuild the widgets. Defaults come last, when it is known what the rebuilt widgets
// show.
void VelmoranStudySynchronizer::synchronizeWidgets(const Event& storedEvent,
                                                   const std::shared_ptr<Event>& event,
                                                   Database& stored, Database& fresh)
{
    // Lives for one event, so a measurement that belongs to two events is judged separately in
    // each.
    WidgetPass pass;
    std::vector<std::shared_ptr<Widget>> storedWidgets;
    for (const auto& widgetId : storedEvent.widgetIds())
    {
        if (auto widget = stored.findWidgetById(widgetId))
        {
            // Must run before the move below, which leaves widget null. The set holds views into
            // the widget's id list, not copies.
            pass.storedShown.insert(widget->measurementIds().begin(),
                                    widget->measurementIds().end());
            storedWidgets.push_back(std::move(widget));
        }
    }
    // All measurements are matched before the first widget is rebuilt, because synchronizeWidget()
    // looks them up in pass.byRecord and takes the order from pass.measurements.
    for (const auto& id : event->measurementIds())
    {
        if (auto measurement = fresh.findMeasurementById(id))
            synchronizeMeasurement(event, measurement, pass);
    }
    for (const auto& storedWidget : storedWidgets)
        synchronizeWidget(storedWidget, event, stored, fresh, pass);
    // Only measurements whose stored widgets could not be carried, and that no carried widget
    // shows, get a default widget now.
    for (const auto& measurement : pass.measurements)
    {
        // If one stored widget of a measurement could not be carried but another was, the
        // measurement is in both sets and gets no default. A measurement that no stored widget of
        // the event showed is in neither and stays without a widget.
        if (pass.needsDefault.count(measurement.get()) && !pass.shown.count(measurement.get()))
        {
            if (auto widget = Widget::createForMeasurement(measurement))
                event->addWidget(widget);
        }
    }
}

void VelmoranStudySynchronizer::synchronizeMeasurement(
    const std::shared_ptr<Event>& event, const std::shared_ptr<Measurement>& measurement,
    WidgetPass& pass)
{
    const std::string id = recordId(*measurement);
    // Searches the whole stored database, not just the stored event, so a measurement that was
    // used only in another event counts as matched and not as new.
    auto storedMeasurement = foundIn(storedMeasurements_, id);
    if (!storedMeasurement)
    {
        recordLinked(Poco::format("ADD: [%s] Velmoran '%s | %s' new, tavo widget created '%s'",
                                  measurement->name(), measurement->edcInformation("name", ""), id,
                                  measurement->name()),
                     measurement);
        // A new measurement gets its widget at once and stays out of pass.measurements and
        // pass.byRecord, so the rebuilding of stored widgets does not touch it.
        if (auto widget = Widget::createForMeasurement(measurement))
            event->addWidget(widget);
        pass.shown.insert(measurement.get());
        return;
    }
    mapId(storedMeasurement->currentId(), measurement->currentId());
    pass.measurements.push_back(measurement);
    // If two measurements of the event share a record id, the first keeps the entry and is the one
    // that stored widgets are rebuilt over.
    pass.byRecord.emplace(id, measurement);
    // Only the line is written and no widget is made, so a measurement that staff left without a
    // widget in this event stays that way.
    if (!pass.storedShown.count(storedMeasurement->currentId()))
        recordLinked(
            Poco::format("NFO: no widget generated for '%s', no widget in source tavo-study",
                         measurement->name()),
            measurement);
}

void VelmoranStudySynchronizer::synchronizeWidget(const std::shared_ptr<Widget>& storedWidget,
                                                  const std::shared_ptr<Event>& event,
                                                  Database& stored, Database& fresh,
                                                  WidgetPass& pass)
{
    std::vector<Position> positions;
    // The index in this list identifies the slot and is kept when other slots drop out: if the
    // second of three measurements is gone, the rest are carried at 0 and 2, not 0 and 1. The
    // staff type information is looked up by the same index.
    const auto& storedIds = storedWidget->measurementIds();
    for (unsigned index = 0; index < storedIds.size(); ++index)
    {
        auto storedMeasurement = stored.findMeasurementById(storedIds[index]);
        if (!storedMeasurement)
            continue;
        const std::string id = recordId(*storedMeasurement);
        // Without a record id there is nothing to match on; looking up the empty id could pair
        // unrelated measurements.
        if (id.empty())
            continue;
        if (auto measurement = foundIn(pass.byRecord, id))
            positions.push_back({index, measurement, storedMeasurement});
    }
    // None of the widget's measurements is left in the fresh event. The line is linked to the
    // version because no fresh widget exists to link it to.
    if (positions.empty())
    {
        recordLinked(Poco::format("DEL: [%s] tavo widget removed.", storedWidget->name()),
                     version_);
        return;
    }
    // Checked before anything is made, so that no widget is left without an event.
    std::vector<Position> carried;
    for (const Position& position : positions)
    {
        // Judged slot by slot, so a composite widget can survive with some of its measurements
        // while the refused ones become candidates for a default widget.
        if (canCarry(*storedWidget, position))
            carried.push_back(position);
        else
            pass.needsDefault.insert(position.measurement.get());
    }
    // No DEL line here, since canCarry() has already written a warning for each refused slot.
    if (carried.empty())
        return;
    auto widget = Widget::create(&fresh);
    // Must come before the type information, whose audit lines and error messages use the new
    // widget's name. The front position matters only for a single-measurement widget, where it is
    // the only one; a composite ignores it.
    copyWidget(*storedWidget, carried.front(), widget);
    for (const Position& position : carried)
    {
        widget->addMeasurementAt(position.index, position.measurement,
                                 synchronizeTypeInformation(*storedWidget, position, widget));
        pass.shown.insert(position.measurement.get());
    }
    // Each carried measurement, in the event's order, gives the widget its order number, so
    // the last of them in the event decides.
    for (const auto& measurement : pass.measurements)
    {
        // Order numbers 4 and then 2, in event order, leave the widget with 2: the last one
        // counts, not the largest.
        if (std::any_of(carried.begin(), carried.end(),
                        [&measurement](const Position& position)
                        { return position.measurement == measurement; }))
            widget->setSequence(measurement->sequence());
    }
    event->addWidget(widget);
}

bool VelmoranStudySynchronizer::canCarry(const Widget& storedWidget, const Position& position)
{
    const Measurement& measurement = *position.measurement;
    const int dataType = measurement.dataType().code();
    // Only a single-measurement widget is tied to the family of its type; a composite skips this
    // check and is held to the data type comparison below.
    if (storedWidget.measurementIds().size() == 1 &&
        !familyAccepts(storedWidget.widgetType().code(), dataType))
    {
        recordLinked(Poco::format("WRN: [%s] synchronization of type '%s' to type '%s' is not "
                                  "supported, tavo widget created '%s'",
                                  measurement.name(), storedWidget.widgetType().toString(),
                                  measurement.dataTypeName(), measurement.name()),
                     position.measurement);
        return false;
    }
    // The type must be unchanged even within a family, because type information is merged with the
    // keys of one data type. A date widget passes the family check for a measurement that went
    // from DATE to TIME, but is refused here.
    if (dataType != position.storedMeasurement->dataType().code())
    {
        recordLinked(Poco::format("WRN: [%s] synchonization of widget type '%s' failed, event [%d] "
                                  "incompatible '%s' vs '%s'",
                                  storedWidget.name(), storedWidget.widgetType().toString(),
                                  static_cast<int>(position.index), measurement.dataTypeName(),
                                  position.storedMeasurement->dataTypeName()),
                     position.measurement);
        return false;
    }
    return true;
}

void VelmoranStudySynchronizer::copyWidget(const Widget& storedWidget, const Position& position,
                                           const std::shared_ptr<Widget>& widget)
{
    std::string name = storedWidget.name();
    std::string description = storedWidget.description();
    // A composite widget keeps its own name and description.
    if (storedWidget.measurementIds().size() == 1)
    {
        // Both merges run while the list is built, so name and description are final before the
        // loop body starts. Here they are compared with the measurements' names and descriptions,
        // not with field_name and field_desc as in synchronizeItem().
        for (const std::string& line :
             {mergeText(name, position.storedMeasurement->name(), position.measurement->name(),
                        "name"),
              mergeText(description, position.storedMeasurement->description(),
                        position.measurement->description(), "description")})
        {
            if (!line.empty())
                recordLinked(line, widget);
        }
    }
    widget->setName(name);
    widget->setDescription(description);
    widget->setBranch(storedWidget.branch());
    if (storedWidget.hasAppInformation())
        widget->setAppInformation(
            std::make_shared<DataModel::Generic>(*storedWidget.appInformation()));
    if (storedWidget.hasCondition())
        widget->setCondition(copyCondition(*storedWidget.condition()));
    // The exact stored type is kept, not just its family, so the variant in use survives.
    widget->setWidgetType(storedWidget.widgetType());
}

std::shared_ptr<KeyVal> VelmoranStudySynchronizer::synchronizeTypeInformation(
    const Widget& storedWidget, const Position& position, const std::shared_ptr<Widget>& widget)
{
    // May be null; text() and copyStaff() allow for that.
    auto staff = storedWidget.typeInformation(position.index);
    const Measurement& storedMeasurement = *position.storedMeasurement;
    const Measurement& measurement = *position.measurement;
    // Starts empty, so for dates, numbers, texts and enums only the keys merged below reach the
    // new widget; other staff keys are dropped. BOOL and BLOB take the staff information whole.
    auto merged = std::make_shared<KeyVal>();
    auto mergeTextKey = [&](const std::string& key)
    {
        std::string value = text(staff, key);
        const std::string line =
            mergeText(value, text(storedMeasurement, key), text(measurement, key), key);
        if (!line.empty())
            recordLinked(line, widget);
        merged->set(key, value);
    };
    auto copyStaff = [&]()
    {
        if (staff)
            *merged = *staff;
    };
    // Switches on the fresh data type, which canCarry() has already found equal to the stored one,
    // so a single set of keys fits all three sources.
    switch (measurement.dataType().code())
    {
        case DataType::DATE:
        case DataType::TIME:
        case DataType::DATE_TIME:
            mergeTextKey("format");
            break;
        case DataType::NUMBER:
            mergeTextKey("unit");
            mergeNumberInformation(staff, position, widget, *merged);
            break;
        case DataType::BOOL:
        case DataType::BLOB:
            copyStaff();
            break;
        case DataType::TEXT:
        {
            const std::string key = "max-length";
            // Staff, previous and current lengths must all parse; one unreadable value ends the
            // whole synchronization.
            int value = integer(text(staff, key), key, widget->name());
            const std::string line =
                mergeMaxLength(value, integer(text(storedMeasurement, key), key, widget->name()),
                               integer(text(measurement, key), key, widget->name()), key);
            if (!line.empty())
                recordLinked(line, widget);
            merged->set(key, value);
            break;
        }
        case DataType::ENUM:
            mergeEnumInformation(staff, position, widget, *merged);
            break;
        default:
            recordLinked(
                Poco::format("WRN: [%s] Unkown data-type received, just copy the type_info",
                             widget->name()),
                widget);
            copyStaff();
    }
    return merged;
}

// Range and step are merged before the default, which has to fit their merged values. All twelve
// numbers are read before the first line is recorded or a key is set here, so an unreadable one
// leaves no partial number merge behind.
void VelmoranStudySynchronizer::mergeNumberInformation(const std::shared_ptr<KeyVal>& staff,
                                                       const Position& position,
                                                       const std::shared_ptr<Widget>& widget,
                                                       KeyVal& merged)
{
    const std::string name = widget->name();
    auto staffValue = [&](const std::string& key) { return number(staff, key, name); };
    auto previous = [&](const std::string& key)
    { return number(*position.storedMeasurement, key, name); };
    auto current = [&](const std::string& key) { return number(*position.measurement, key, name); };

    std::vector<std::string> lines;
    double minimum = staffValue("minimum");
    double maximum = staffValue("maximum");
    mergeRange(name, minimum, maximum, previous("minimum"), previous("maximum"), current("minimum"),
               current("maximum"), lines);
    double step = staffValue("step");
    lines.push_back(mergeNumber(step, previous("step"), current("step"), "step"));
    double defaultValue = staffValue("default");
    lines.push_back(mergeDefault(defaultValue, previous("default"), current("default"), "default",
                                 minimum, maximum, step));
    // The merges return "" for an unchanged value and those entries sit in the list too, so they
    // are filtered here.
    for (const auto& line : lines)
    {
        if (!line.empty())
            recordLinked(line, widget);
    }
    merged.set("minimum", minimum);
    merged.set("maximum", maximum);
    merged.set("default", defaultValue);
    merged.set("step", step);
}

void VelmoranStudySynchronizer::mergeEnumInformation(const std::shared_ptr<KeyVal>& staff,
                                                     const Position& position,
                                                     const std::shared_ptr<Widget>& widget,
                                                     KeyVal& merged)
{
    const std::string key = "key/val";
    // The fresh measurement decides which codes exist; staff only influence their labels.
    position.measurement->forEachTypeInformation(
        [&](const std::string& code, const Poco::Dynamic::Var& value)
        {
            const std::string label = value.convert<std::string>();
            std::string chosenLabel = text(staff, code);
            // No staff label means the code is new to this widget, so the capture server's label
            // is taken over. Otherwise the label is merged: staff "Yes", previous "Y" and current
            // "YES" keeps "Yes".
            if (chosenLabel.empty())
            {
                recordLinked(Poco::format("ADD: [%s] Velmoran '%s' added [%s : %s]", widget->name(),
                                          key, code, label),
                             widget);
                chosenLabel = label;
            }
            else
            {
                const std::string line =
                    mergeText(chosenLabel, text(*position.storedMeasurement, code), label, key);
                if (!line.empty())
                    recordLinked(line, widget);
            }
            merged.set(code, chosenLabel);
        });
    // Runs after the first walk because it finds removed codes by their missing label in merged.
    // Staff labels for such codes are not carried over.
    position.storedMeasurement->forEachTypeInformation(
        [&](const std::string& code, const Poco::Dynamic::Var& value)
        {
            if (merged.text(code).empty())
                recordLinked(Poco::format("DEL: [%s] Velmoran '%s' removed [%s : %s]",
                                          widget->name(), key, code, value.convert<std::string>()),
                             widget);
        });
}

// Description and study center data are taken from the stored version outright, with no merge and
// no audit line.
void VelmoranStudySynchronizer::synchronizeVersion(Database& stored)
{
    auto storedVersion = stored.studyVersion();
    version_->setDescription(storedVersion->description());
    version_->setStudyCenterName(storedVersion->studyCenterName());
    version_->setStudyCenterPhone(storedVersion->studyCenterPhone());
    mapId(storedVersion->currentId(), version_->currentId());
}

void VelmoranStudySynchronizer::copyAuditEntries(Database& stored, Database& fresh)
{
    stored.forEachAuditEntry(
        [&](std::shared_ptr<DataModel::Cfg::AuditEntry>& entry)
        {
            // Only entries linked to something in idMap_ are copied, so the history of removed
            // items stays in the stored database.
            if (!entry->linkId().empty() && idMap_.count(entry->linkId()))
            {
                auto copy = DataModel::Cfg::AuditEntry::create(&fresh);
                entry->copyTo(*copy);
                // The link and the owning version follow the final remapping.
                copy->id();
            }
            return true;
        });
}

// With previous "A" and current "B", a staff value "A" becomes "B" while "C" stays; both give a
// line. The line is empty only when the result, previous and current are all the same, so a
// lasting staff text is reported even if the server changed nothing.
std::string VelmoranStudySynchronizer::mergeText(std::string& value, const std::string& previous,
                                                 const std::string& current, const std::string& key)
{
    if (value == previous)
        value = current;
    if (value == previous && value == current)
        return "";
    return Poco::format(kChangeText, key, previous, current, key, value);
}

std::string VelmoranStudySynchronizer::mergeNumber(double& value, double previous, double current,
                                                   const std::string& key)
{
    value = chosen(value, previous, current);
    return numberLine(value, previous, current, key);
}

// Staff can raise the minimum but not lower it under the server's. With previous 0 and current 5,
// a staff value of 3 becomes 5, while 7 stays 7.
std::string VelmoranStudySynchronizer::mergeMinimum(double& value, double previous, double current,
                                                    const std::string& key)
{
    value = std::max(current, chosen(value, previous, current));
    return numberLine(value, previous, current, key);
}

// The mirror image of the minimum: with previous 100 and current 90, a staff value of 80 stays 80
// and 120 is cut to 90.
std::string VelmoranStudySynchronizer::mergeMaximum(double& value, double previous, double current,
                                                    const std::string& key)
{
    value = std::min(current, chosen(value, previous, current));
    return numberLine(value, previous, current, key);
}

// With range 0 .. 10 and step 3, a default of 4 becomes floor(5.5 / 3) * 3 = 3. A default of 10
// lies on the edge, so it is replaced by the midpoint 5, which rounds to floor(6.5 / 3) * 3 = 6.
// The grid counts from zero, not from the minimum.
std::string VelmoranStudySynchronizer::mergeDefault(double& value, double previous, double current,
                                                    const std::string& key, double minimum,
                                                    double maximum, double step)
{
    double result = chosen(value, previous, current);
    // Written as a negation, the test also sends NaN to the midpoint. When minimum equals maximum
    // nothing lies strictly inside, and the midpoint is that one value.
    if (!(result > minimum && result < maximum))
        result = (minimum + maximum) * 0.5;
    // Also keeps a zero step from becoming a division by zero.
    if (step > 0)
        result = std::floor((result + step * 0.5) / step) * step;
    value = result;
    return numberLine(value, previous, current, key);
}

// With previous 200 and current 100, an untouched 200 becomes 100 and a staff value of 50 stays
// 50. With current 250, a staff value of 300 is cut to 250.
std::string VelmoranStudySynchronizer::mergeMaxLength(int& value, int previous, int current,
                                                      const std::string& key)
{
    value = std::min(current, value == previous ? current : value);
    if (value == previous && value == current)
        return "";
    return Poco::format(kChangeInteger, key, previous, current, key, value);
}

void VelmoranStudySynchronizer::mergeRange(const std::string& widgetName, double& minimum,
                                           double& maximum, double previousMinimum,
                                           double previousMaximum, double currentMinimum,
                                           double currentMaximum, std::vector<std::string>& lines)
{
    const std::string minimumLine =
        mergeMinimum(minimum, previousMinimum, currentMinimum, "minimum");
    const std::string maximumLine =
        mergeMaximum(maximum, previousMaximum, currentMaximum, "maximum");
    // Each bound can be fine alone and still clash with the other: staff 50 .. 60 over previous 0
    // .. 100 and current 0 .. 40 merges to 50 .. 40, so 0 .. 40 is used. The warning then replaces
    // both change lines. Equal bounds are not an empty range.
    if (minimum > maximum)
    {
        // The app could accept no value.
        lines.push_back(
            Poco::format("WRN: [%s] merged range %f .. %f is empty, Velmoran range kept",
                         widgetName, minimum, maximum));
        minimum = currentMinimum;
        maximum = currentMaximum;
        return;
    }
    lines.push_back(minimumLine);
    lines.push_back(maximumLine);
}

// Audit lines go to the fresh version under the user given to synchronize(); version_ must be set
// before the first call.
void VelmoranStudySynchronizer::recordLinked(const std::string& line,
                                             const std::shared_ptr<CollectionItem>& item)
{
    version_->addLinkedAuditEntry(user_, line, item);
}

void VelmoranStudySynchronizer::recordNamed(const std::string& line)
{
    version_->addNamedAuditEntry(user_, line);
}

// The first pair for a stored id stays. A measurement used in several events arrives here once per
// event, and the repeats change nothing.
void VelmoranStudySynchronizer::mapId(const std::string& storedId, const std::string& freshId)
{
    idMap_.emplace(storedId, freshId);
}

}  // namespace EdcConnector
