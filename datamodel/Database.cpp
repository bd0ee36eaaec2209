/*
 * Keeps one study configuration as nine lists and writes it to MongoDB or erases it there. The
 * position of a collection name in collectionOrder doubles as the slot of its list in lists_, so
 * typed forwards, lookups by name and walks over the lists agree on one order. The constructor
 * fills the slots; work on the whole configuration (validate, remapIds, clone, the writes) then
 * gathers the items into a vector first and acts on that. The ItemListBase methods keep the id
 * index and the items' own record of their lists in step.
 */
#include "datamodel/Database.h"

#include <Poco/Format.h>
#include <Poco/Timestamp.h>

#include <algorithm>

#include "datamodel/AuditEntry.h"
#include "datamodel/AuditLog.h"
#include "datamodel/CollectionWriter.h"
#include "datamodel/Event.h"
#include "datamodel/Measurement.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "mongo/PooledClient.h"

namespace DataModel::Cfg
{
namespace
{

Poco::Int64 elapsedMilliseconds(const Poco::Timestamp& start)
{
    // Poco measures elapsed time in microseconds; the integer division drops the rest, so 1999
    // microseconds log as 1 ms.
    return static_cast<Poco::Int64>(start.elapsed() / 1000);
}

}  // namespace

// The item already carries newId, so the stale entry has to be named by oldId. Only this position
// moves; other items that share oldId keep their entries.
void ItemListBase::idChanged(std::size_t position, const std::string& oldId,
                             const std::string& newId)
{
    index_.erase(oldId, position);
    index_.insert(newId, position);
}

// ItemList::add passes items_.size() before it appends, so the position recorded here becomes
// valid with the push_back that follows; nothing may be added to the list in between.
bool ItemListBase::indexedIfNew(CollectionItem& item, std::size_t position)
{
    if (!index_.insertIfNew(item.currentId(), position))
        return false;
    item.addListing(this, position);
    return true;
}

// Items are shared and can outlive the list; without this, a later id change would call idChanged
// on a list that is gone.
void ItemListBase::unlisted(CollectionItem& item)
{
    item.removeListing(this);
}

// The index of a name is the slot of its list: "study" stands at 5, so lists_[5] is the list
// validate walks. Moving a name changes the order of cloning and writing; a tenth collection needs
// the size raised here, in the declaration and in lists_.
const std::array<std::string, 9> Database::collectionOrder = {
    "measurement", "element", "schedule", "scheduled-event", "unscheduled-event",
    "study",       "version", "widget",   "audit-log"};

// The order of these calls has no effect, since addList finds the slot by the class's
// collectionName. A name that is not in collectionOrder makes lists_.at throw std::out_of_range.
Database::Database(const std::string& name)
    : logger_(Poco::Logger::get("DataModel.Cfg.Database")), name_(normalizeName(name))
{
    addList<Measurement>();
    addList<ScheduleElement>();
    addList<StudySchedule>();
    addList<ScheduledEvent>();
    addList<UnscheduledEvent>();
    addList<StudyInfo>();
    addList<StudyVersion>(false);
    addList<Widget>();
    addList<AuditEntry>();
}

// The destructor of a list calls release(nullptr), which does not match items pointing here.
// Releasing with this first clears those back pointers, so an item still held elsewhere does not
// keep the address of a destroyed database.
Database::~Database()
{
    for (auto it = lists_.rbegin(); it != lists_.rend(); ++it)
    {
        if (*it)
            (*it)->release(this);
    }
}

// Works byte by byte: "Trial 1.a" becomes "TRIAL_1_A". Different names can meet in one result, as
// "a.b" and "a b" both give "A_B". A normalized name passes through unchanged, which clone relies
// on when it hands source.name() to the constructor.
std::string Database::normalizeName(const std::string& name)
{
    static const std::string replaced = ". $*<>:|?/\"\\";
    std::string result = name;
    for (char& c : result)
    {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (replaced.find(c) != std::string::npos)
            c = '_';
    }
    return result;
}

// The checks run in order and the first refusal sets reason; when the name is accepted, reason
// keeps what it held.
bool Database::isAcceptableName(const std::string& name, const std::string& auditDatabase,
                                std::string& reason)
{
    if (name.empty())
    {
        reason = "the study name is empty";
        return false;
    }
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // hence below 0x20, and an accented name would be refused as holding a control character.
    const bool hasControl =
        std::any_of(name.begin(), name.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (hasControl)
    {
        reason = "the study name holds a control character";
        return false;
    }
    const std::string normalized = normalizeName(name);
    if (normalized.size() > 63)
    {
        reason = "the study name is longer than 63 bytes";
        return false;
    }
    const std::string reserved[] = {"ADMIN", "LOCAL", "CONFIG"};
    const bool isReserved =
        std::find(std::begin(reserved), std::end(reserved), normalized) != std::end(reserved);
    // An empty auditDatabase switches its comparison off. Otherwise both sides are normalized, so
    // an audit database "Audit.Log" also rules out the study name "audit_log".
    if (isReserved || (!auditDatabase.empty() && normalized == normalizeName(auditDatabase)))
    {
        reason = Poco::format("the study name '%s' names a reserved database", name);
        return false;
    }
    return true;
}

bool Database::isAcceptableName(const std::string& name, std::string& reason)
{
    return isAcceptableName(name, AuditLog::AuditLog::instance()->settings().database, reason);
}

void Database::addMeasurement(const std::shared_ptr<Measurement>& item)
{
    list<Measurement>().add(item);
}

std::shared_ptr<Measurement> Database::findMeasurementById(const std::string& id) const
{
    return list<Measurement>().findById(id);
}

// Scans the list from the front and calls predicate until an item matches, whereas the lookups by
// id go through the index.
std::shared_ptr<Measurement> Database::findMeasurementIf(
    std::function<bool(const Measurement&)> predicate) const
{
    return list<Measurement>().findIf(std::move(predicate));
}

void Database::addScheduleElement(const std::shared_ptr<ScheduleElement>& item)
{
    list<ScheduleElement>().add(item);
}

std::shared_ptr<ScheduleElement> Database::findScheduleElementById(const std::string& id) const
{
    return list<ScheduleElement>().findById(id);
}

std::shared_ptr<ScheduleElement> Database::findScheduleElementIf(
    std::function<bool(const ScheduleElement&)> predicate) const
{
    return list<ScheduleElement>().findIf(std::move(predicate));
}

// The callback gets a reference to a copy of the pointer: changes to the item itself are seen by
// its other holders, but assigning another pointer leaves the list as it was. An empty list gives
// true.
bool Database::forEachScheduleElement(
    std::function<bool(std::shared_ptr<ScheduleElement>&)> callback) const
{
    return list<ScheduleElement>().forEach(std::move(callback));
}

void Database::addStudySchedule(const std::shared_ptr<StudySchedule>& item)
{
    list<StudySchedule>().add(item);
}

std::shared_ptr<StudySchedule> Database::findStudyScheduleById(const std::string& id) const
{
    return list<StudySchedule>().findById(id);
}

std::shared_ptr<StudySchedule> Database::findStudyScheduleIf(
    std::function<bool(const StudySchedule&)> predicate) const
{
    return list<StudySchedule>().findIf(std::move(predicate));
}

bool Database::forEachStudySchedule(
    std::function<bool(std::shared_ptr<StudySchedule>&)> callback) const
{
    return list<StudySchedule>().forEach(std::move(callback));
}

void Database::addScheduledEvent(const std::shared_ptr<ScheduledEvent>& item)
{
    list<ScheduledEvent>().add(item);
}

std::shared_ptr<ScheduledEvent> Database::findScheduledEventById(const std::string& id) const
{
    return list<ScheduledEvent>().findById(id);
}

std::shared_ptr<ScheduledEvent> Database::findScheduledEventIf(
    std::function<bool(const ScheduledEvent&)> predicate) const
{
    return list<ScheduledEvent>().findIf(std::move(predicate));
}

bool Database::forEachScheduledEvent(
    std::function<bool(std::shared_ptr<ScheduledEvent>&)> callback) const
{
    return list<ScheduledEvent>().forEach(std::move(callback));
}

void Database::addUnscheduledEvent(const std::shared_ptr<UnscheduledEvent>& item)
{
    list<UnscheduledEvent>().add(item);
}

std::shared_ptr<UnscheduledEvent> Database::findUnscheduledEventById(const std::string& id) const
{
    return list<UnscheduledEvent>().findById(id);
}

std::shared_ptr<UnscheduledEvent> Database::findUnscheduledEventIf(
    std::function<bool(const UnscheduledEvent&)> predicate) const
{
    return list<UnscheduledEvent>().findIf(std::move(predicate));
}

bool Database::forEachUnscheduledEvent(
    std::function<bool(std::shared_ptr<UnscheduledEvent>&)> callback) const
{
    return list<UnscheduledEvent>().forEach(std::move(callback));
}

void Database::addStudyInfo(const std::shared_ptr<StudyInfo>& item)
{
    list<StudyInfo>().add(item);
}

std::shared_ptr<StudyInfo> Database::findStudyInfoById(const std::string& id) const
{
    return list<StudyInfo>().findById(id);
}

// Compares the name exactly as given, without normalizeName, and returns the first match in list
// order.
std::shared_ptr<StudyInfo> Database::findStudyInfoByName(const std::string& name) const
{
    return list<StudyInfo>().findByName(name);
}

bool Database::forEachStudyInfo(std::function<bool(std::shared_ptr<StudyInfo>&)> callback) const
{
    return list<StudyInfo>().forEach(std::move(callback));
}

void Database::addStudyVersion(const std::shared_ptr<StudyVersion>& item)
{
    list<StudyVersion>().add(item);
}

std::shared_ptr<StudyVersion> Database::findStudyVersionById(const std::string& id) const
{
    return list<StudyVersion>().findById(id);
}

std::shared_ptr<StudyVersion> Database::findStudyVersionByName(const std::string& name) const
{
    return list<StudyVersion>().findByName(name);
}

std::shared_ptr<StudyVersion> Database::studyVersion() const
{
    const auto& versions = list<StudyVersion>();
    return versions.size() == 1 ? versions.front() : nullptr;
}

void Database::addWidget(const std::shared_ptr<Widget>& item)
{
    list<Widget>().add(item);
}

std::shared_ptr<Widget> Database::findWidgetById(const std::string& id) const
{
    return list<Widget>().findById(id);
}

std::shared_ptr<Widget> Database::findWidgetIf(std::function<bool(const Widget&)> predicate) const
{
    return list<Widget>().findIf(std::move(predicate));
}

bool Database::forEachWidget(std::function<bool(std::shared_ptr<Widget>&)> callback) const
{
    return list<Widget>().forEach(std::move(callback));
}

void Database::addAuditEntry(const std::shared_ptr<AuditEntry>& item)
{
    list<AuditEntry>().add(item);
}

std::shared_ptr<AuditEntry> Database::findAuditEntryById(const std::string& id) const
{
    return list<AuditEntry>().findById(id);
}

bool Database::forEachAuditEntry(std::function<bool(std::shared_ptr<AuditEntry>&)> callback) const
{
    return list<AuditEntry>().forEach(std::move(callback));
}

// Answers 9, the size of collectionOrder, for an unknown name. listOf turns this into null, while
// list and addList run into the std::out_of_range of lists_.at.
std::size_t Database::indexOf(const std::string& collection)
{
    const auto it = std::find(collectionOrder.begin(), collectionOrder.end(), collection);
    return static_cast<std::size_t>(it - collectionOrder.begin());
}

ItemListBase* Database::listOf(const std::string& collection) const
{
    const std::size_t index = indexOf(collection);
    return index < lists_.size() ? lists_[index].get() : nullptr;
}

// Two filters apply: the collection name picks the list, then addItem casts to the list's class.
// An item that reports "widget" but is no Widget is dropped without a message.
void Database::add(const std::shared_ptr<CollectionItem>& item)
{
    if (!item)
        return;
    if (auto* target = listOf(item->collection()))
        target->addItem(item);
}

std::shared_ptr<CollectionItem> Database::find(const std::string& collection,
                                               const std::string& id) const
{
    const auto* target = listOf(collection);
    return target ? target->findItem(id) : nullptr;
}

void Database::allItems(std::vector<std::shared_ptr<CollectionItem>>& items) const
{
    for (const auto& itemList : lists_)
    {
        if (itemList)
            itemList->appendTo(items);
    }
}

// The return value and ok say different things: false means that a study's check broke off, and
// the remaining studies are then skipped, while ok tells whether problems were found. Without
// studies the result is true and ok stays untouched.
bool Database::validate(const std::string& context, bool& ok, EdcConnector::Status& status)
{
    const Poco::Timestamp start;
    bool complete = true;
    if (const auto* studies = listOf("study"))
    {
        std::vector<std::shared_ptr<CollectionItem>> items;
        studies->appendTo(items);
        for (const auto& study : items)
        {
            if (!study->validate(context, ok, status))
            {
                complete = false;
                break;
            }
        }
    }
    logger_.information(
        Poco::format("Validation check '%s' [%?ims]", name_, elapsedMilliseconds(start)));
    return complete;
}

void Database::remapIds(const IdMap& oldToNew)
{
    std::vector<std::shared_ptr<CollectionItem>> items;
    allItems(items);
    for (const auto& item : items)
        item->remapIds(oldToNew);
}

// Works in two passes. cloneInto first makes the copies list by list and fills oldToNew. Remapping
// has to wait for the last list: a scheduled event in slot 3 links to widgets in slot 7, whose new
// ids are not known yet when the event is copied.
std::shared_ptr<Database> Database::clone(const Database& source)
{
    auto copy = std::make_shared<Database>(source.name());
    IdMap oldToNew;
    std::vector<std::shared_ptr<CollectionItem>> copies;
    for (const auto& itemList : source.lists_)
    {
        if (itemList)
            itemList->cloneInto(*copy, oldToNew, copies);
    }
    for (const auto& item : copies)
        item->remapIds(oldToNew);
    return copy;
}

// Judges success by comparing the progress count with the number of items gathered at the start.
// An empty database writes nothing, logs both lines and answers true, since 0 equals 0.
bool Database::writeAll(Mongo::PooledClient& client, Write write)
{
    // Chooses the log wording only; insertNew is logged like store.
    const bool erasing = write == Write::erase;
    const Poco::Timestamp start;
    std::vector<std::shared_ptr<CollectionItem>> items;
    allItems(items);
    const auto total = static_cast<Poco::Int64>(items.size());
    logger_.information(Poco::format(erasing ? "Prepare to erase database '%s' | %s [%?i items]"
                                             : "Prepare to store database '%s' | %s [%?i items]",
                                     client.address(), name_, total));
    WriteProgress progress(logger_, !erasing, total);
    CollectionWriter writer(client, name_, progress);
    // The lists hold one collection each; a run of items of one collection is written at once.
    for (auto first = items.begin(); first != items.end();)
    {
        const std::string collection = (*first)->collection();
        // The item at first matches its own collection, so end lies past it and the loop moves on.
        // With three measurements and two widgets the runs are [0, 3) and [3, 5).
        const auto end = std::find_if(
            first, items.end(), [&](const auto& item) { return item->collection() != collection; });
        const CollectionWriter::Items run(first, end);
        switch (write)
        {
            case Write::store:
                writer.store(collection, run);
                break;
            case Write::insertNew:
                writer.insert(collection, run);
                break;
            case Write::erase:
                writer.erase(collection, run);
                break;
        }
        first = end;
    }
    logger_.information(
        Poco::format(erasing ? "Erased '%u/%?i' items from database '%s | %s' [%?ims]"
                             : "Update/Created '%u/%?i' items in database '%s | %s [%?ims]",
                     static_cast<unsigned>(progress.count()), total, client.address(), name_,
                     elapsedMilliseconds(start)));
    return progress.count() == items.size();
}

bool Database::store(Mongo::PooledClient& client)
{
    return writeAll(client, Write::store);
}

bool Database::insertNew(Mongo::PooledClient& client)
{
    return writeAll(client, Write::insertNew);
}

bool Database::erase(Mongo::PooledClient& client)
{
    return writeAll(client, Write::erase);
}

}  // namespace DataModel::Cfg
