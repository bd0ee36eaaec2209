#pragma once

#include <Poco/Logger.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"
#include "datamodel/IdIndex.h"
#include "datamodel/Status.h"

namespace Mongo
{
class PooledClient;
}

namespace DataModel::Cfg
{

class AuditEntry;
class Measurement;
class Database;
class ScheduleElement;
class StudySchedule;
class ScheduledEvent;
class UnscheduledEvent;
class StudyInfo;
class StudyVersion;
class Widget;

// One list of a Database: the items of one class, in the order they were added. The typed
// operations (findById, findIf, findByName, forEach) back the Database's named operations; the
// virtual ones let the Database walk, add to, copy and release every list without knowing its
// class.
//
// A list keeps an index of its items by id, so that a lookup by id takes constant time. An
// item's id can change after it was added (a load replaces the fresh id by the stored one, a
// copy gets a new one): the item tells every list that holds it (CollectionItem::changeId),
// and the index follows. Several items may come to share an id; a lookup finds the first of
// them in list order.
class ItemListBase
{
public:
    ItemListBase()
        : index_([this](std::size_t position) -> const std::string& { return idAt(position); })
    {
    }
    virtual ~ItemListBase() = default;
    // The index asks this list for ids: a copy would ask the original.
    ItemListBase(const ItemListBase&) = delete;
    ItemListBase& operator=(const ItemListBase&) = delete;

    // Appends every item, in list order.
    virtual void appendTo(std::vector<std::shared_ptr<CollectionItem>>& items) const = 0;
    virtual std::shared_ptr<CollectionItem> findItem(const std::string& id) const = 0;
    // Adds item when it is of the list's class; anything else is ignored.
    virtual void addItem(const std::shared_ptr<CollectionItem>& item) = 0;
    // Makes one copy per item in target (the class's create and copyTo), gives each copy a fresh
    // id, records old id -> new id (the first pair of an old id stays) and appends the copies.
    virtual void cloneInto(Database& target, IdMap& oldToNew,
                           std::vector<std::shared_ptr<CollectionItem>>& copies) const = 0;
    // Empties the list, clearing the back pointer of the items that still point to owner.
    virtual void release(const Database* owner) = 0;

    // The item at position (its place in the list) now has newId instead of oldId; its id has
    // changed already.
    void idChanged(std::size_t position, const std::string& oldId, const std::string& newId);

protected:
    static constexpr std::size_t none = IdIndex::none;

    // The current id of the item at position, which the list holds.
    virtual const std::string& idAt(std::size_t position) const = 0;

    // The position of the first item with id, or none.
    std::size_t firstPosition(const std::string& id) const { return index_.first(id); }
    // Records the item under its id at position (the list's new last one) and tells the item,
    // unless an item with that id is listed: then it answers false and changes nothing.
    bool indexedIfNew(CollectionItem& item, std::size_t position);
    // Tells item that the list no longer holds it.
    void unlisted(CollectionItem& item);
    // Forgets every position.
    void clearIndex() { index_.clear(); }

private:
    IdIndex index_;
};

template <class T>
class ItemList : public ItemListBase
{
public:
    // setsBackPointer: whether adding an item without database makes it point to this one.
    ItemList(Database& owner, bool setsBackPointer)
        : owner_(owner), setsBackPointer_(setsBackPointer)
    {
    }
    ~ItemList() override { release(nullptr); }

    // Registers item unless it is null or an item with its id is listed; assigns an id first.
    void add(const std::shared_ptr<T>& item);

    std::shared_ptr<T> findById(const std::string& id) const
    {
        const std::size_t position = firstPosition(id);
        return position == none ? nullptr : items_[position];
    }
    std::shared_ptr<T> findByName(const std::string& name) const
    {
        return findIf([&name](const T& item) { return item.name() == name; });
    }
    std::shared_ptr<T> findIf(std::function<bool(const T&)> predicate) const
    {
        for (const auto& item : items_)
        {
            if (predicate(*item))
                return item;
        }
        return nullptr;
    }
    // Calls callback per item in list order; stops at the first false and returns false.
    bool forEach(std::function<bool(std::shared_ptr<T>&)> callback) const
    {
        // A snapshot: a callback may add items (validation records audit entries).
        const auto snapshot = items_;
        for (auto item : snapshot)
        {
            if (!callback(item))
                return false;
        }
        return true;
    }
    std::size_t size() const { return items_.size(); }
    std::shared_ptr<T> front() const { return items_.empty() ? nullptr : items_.front(); }

    void appendTo(std::vector<std::shared_ptr<CollectionItem>>& items) const override
    {
        items.insert(items.end(), items_.begin(), items_.end());
    }
    std::shared_ptr<CollectionItem> findItem(const std::string& id) const override
    {
        return findById(id);
    }
    void addItem(const std::shared_ptr<CollectionItem>& item) override
    {
        if (auto typed = std::dynamic_pointer_cast<T>(item))
            add(typed);
    }
    void cloneInto(Database& target, IdMap& oldToNew,
                   std::vector<std::shared_ptr<CollectionItem>>& copies) const override
    {
        for (const auto& item : items_)
        {
            std::shared_ptr<T> copy = T::create(&target);
            item->copyTo(*copy);
            oldToNew.emplace(item->currentId(), copy->id());
            copies.push_back(copy);
        }
    }
    void release(const Database* owner) override
    {
        for (const auto& item : items_)
        {
            if (item->database() == owner)
                item->setDatabase(nullptr);
            unlisted(*item);
        }
        clearIndex();
        items_.clear();
    }

protected:
    const std::string& idAt(std::size_t position) const override
    {
        return items_[position]->currentId();
    }

private:
    Database& owner_;
    bool setsBackPointer_;
    std::vector<std::shared_ptr<T>> items_;
};

// One study configuration in memory: its MongoDB database name and its items, in one list per item
// class. Lives for one task on one thread; nothing is locked.
//
// The lists stand in a fixed order (collectionOrder), which is the order of allItems, clone, store
// and erase. A list exists once its class registers it in the constructor (Database.cpp) with
// `addList<Class>()`; the generic operations (add, find, allItems, validate, remapIds, clone,
// store, erase) walk whatever lists exist. An item class's named operations (addX, findXById,
// findXIf, forEachX, ...) are one-line forwards to `list<Class>()`, defined in Database.cpp where
// the class is complete. The class must provide what CollectionItem.h lists (collectionName,
// create, copyTo).
//
// Items are owned by the lists (std::shared_ptr); an item's back pointer is plain. Adding an item
// that already belongs to another database leaves its back pointer alone, and the destructor
// clears the back pointers that still point here.
class Database
{
public:
    // The collection names of the lists, in their fixed order.
    static const std::array<std::string, 9> collectionOrder;

    explicit Database(const std::string& name);
    ~Database();

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    std::string name() const { return name_; }

    // The MongoDB database name of a study name: ASCII letters upper-cased and each of
    // . space $ * < > : | ? / " \ made "_"; other bytes stay, the length is kept.
    static std::string normalizeName(const std::string& name);

    // Whether name, taken from outside input, may name a study database: refuses a name that is
    // empty, longer than 63 bytes once normalized, holds NUL or another control character, or
    // normalizes to ADMIN, LOCAL, CONFIG or auditDatabase (normalized). reason gets why.
    static bool isAcceptableName(const std::string& name, const std::string& auditDatabase,
                                 std::string& reason);
    // The same, taking the audit database from the configured audit log.
    static bool isAcceptableName(const std::string& name, std::string& reason);

    // Measurements.
    void addMeasurement(const std::shared_ptr<Measurement>& item);
    std::shared_ptr<Measurement> findMeasurementById(const std::string& id) const;
    std::shared_ptr<Measurement> findMeasurementIf(
        std::function<bool(const Measurement&)> predicate) const;

    // Schedule elements.
    void addScheduleElement(const std::shared_ptr<ScheduleElement>& item);
    std::shared_ptr<ScheduleElement> findScheduleElementById(const std::string& id) const;
    std::shared_ptr<ScheduleElement> findScheduleElementIf(
        std::function<bool(const ScheduleElement&)> predicate) const;
    bool forEachScheduleElement(
        std::function<bool(std::shared_ptr<ScheduleElement>&)> callback) const;

    // Study schedules.
    void addStudySchedule(const std::shared_ptr<StudySchedule>& item);
    std::shared_ptr<StudySchedule> findStudyScheduleById(const std::string& id) const;
    std::shared_ptr<StudySchedule> findStudyScheduleIf(
        std::function<bool(const StudySchedule&)> predicate) const;
    bool forEachStudySchedule(std::function<bool(std::shared_ptr<StudySchedule>&)> callback) const;

    // Scheduled events.
    void addScheduledEvent(const std::shared_ptr<ScheduledEvent>& item);
    std::shared_ptr<ScheduledEvent> findScheduledEventById(const std::string& id) const;
    std::shared_ptr<ScheduledEvent> findScheduledEventIf(
        std::function<bool(const ScheduledEvent&)> predicate) const;
    bool forEachScheduledEvent(
        std::function<bool(std::shared_ptr<ScheduledEvent>&)> callback) const;

    // Unscheduled events.
    void addUnscheduledEvent(const std::shared_ptr<UnscheduledEvent>& item);
    std::shared_ptr<UnscheduledEvent> findUnscheduledEventById(const std::string& id) const;
    std::shared_ptr<UnscheduledEvent> findUnscheduledEventIf(
        std::function<bool(const UnscheduledEvent&)> predicate) const;
    bool forEachUnscheduledEvent(
        std::function<bool(std::shared_ptr<UnscheduledEvent>&)> callback) const;

    // Study items.
    void addStudyInfo(const std::shared_ptr<StudyInfo>& item);
    std::shared_ptr<StudyInfo> findStudyInfoById(const std::string& id) const;
    std::shared_ptr<StudyInfo> findStudyInfoByName(const std::string& name) const;
    bool forEachStudyInfo(std::function<bool(std::shared_ptr<StudyInfo>&)> callback) const;

    // Study versions. Adding a version never changes its back pointer: a version registered in a
    // second database keeps pointing to the one it was made for.
    void addStudyVersion(const std::shared_ptr<StudyVersion>& item);
    std::shared_ptr<StudyVersion> findStudyVersionById(const std::string& id) const;
    std::shared_ptr<StudyVersion> findStudyVersionByName(const std::string& name) const;
    // The version when the list holds exactly one, else null.
    std::shared_ptr<StudyVersion> studyVersion() const;

    // Widgets.
    void addWidget(const std::shared_ptr<Widget>& item);
    std::shared_ptr<Widget> findWidgetById(const std::string& id) const;
    std::shared_ptr<Widget> findWidgetIf(std::function<bool(const Widget&)> predicate) const;
    bool forEachWidget(std::function<bool(std::shared_ptr<Widget>&)> callback) const;

    // Audit entries of the study database.
    void addAuditEntry(const std::shared_ptr<AuditEntry>& item);
    std::shared_ptr<AuditEntry> findAuditEntryById(const std::string& id) const;
    bool forEachAuditEntry(std::function<bool(std::shared_ptr<AuditEntry>&)> callback) const;

    // Adds item to the list of its collection name; a name without a list does nothing.
    void add(const std::shared_ptr<CollectionItem>& item);
    // The item of that collection with that id, or null (also for a collection without list).
    std::shared_ptr<CollectionItem> find(const std::string& collection,
                                         const std::string& id) const;
    // Appends every item, list by list in the fixed order; items is not emptied first.
    void allItems(std::vector<std::shared_ptr<CollectionItem>>& items) const;

    // Validates the study items (and through them the rest); logs the elapsed time. Returns false
    // when a study item's check could not run to its end. ok is only ever cleared.
    bool validate(const std::string& context, bool& ok, EdcConnector::Status& status);
    // Calls remapIds(oldToNew) on every item, in the order of allItems.
    void remapIds(const IdMap& oldToNew);
    // A copy with fresh ids whose links point to the copies.
    static std::shared_ptr<Database> clone(const Database& source);

    // Stores every item, in the order of allItems, by "_id": an existing document gets the keys
    // the item's toMongoDB writes with $set, so fields the data model does not hold survive a
    // re-store; a new one is inserted whole, "_id" first and the keys in toMongoDB's order.
    // A few commands per collection, whatever the number of items (CollectionWriter). Each
    // item's failure is logged, naming the item, and the others go on. True when every item
    // was stored (also with no items).
    bool store(Mongo::PooledClient& client);
    // The store of items that were never stored, such as new audit entries: each document goes
    // in whole, with one insert command per collection and no read of the stored ids; an id
    // that is stored already fails its item. Logs and answers as store does.
    bool insertNew(Mongo::PooledClient& client);
    // Deletes every item's document by "_id" (a missing document counts as erased), one delete
    // command per collection; failures as for store. True when every delete succeeded.
    bool erase(Mongo::PooledClient& client);

    // The list of class T; T must have registered it.
    template <class T>
    ItemList<T>& list() const
    {
        // Every named operation goes through here: the class's place is looked up once.
        static const std::size_t index = indexOf(T::collectionName);
        return static_cast<ItemList<T>&>(*lists_.at(index));
    }

private:
    template <class T>
    void addList(bool setsBackPointer = true)
    {
        lists_.at(indexOf(T::collectionName)) =
            std::make_unique<ItemList<T>>(*this, setsBackPointer);
    }
    ItemListBase* listOf(const std::string& collection) const;
    enum class Write
    {
        store,
        insertNew,
        erase,
    };
    // The store, the insert of new items and the erase: logs the prepare line (address, name,
    // count), writes the items collection by collection in the order of allItems, logging each
    // failure and progress every 16 items done, then the final line (done, count, address,
    // name, milliseconds). True when every item was done.
    bool writeAll(Mongo::PooledClient& client, Write write);
    static std::size_t indexOf(const std::string& collection);

    template <class T>
    friend class ItemList;

    Poco::Logger& logger_;
    std::string name_;
    std::array<std::unique_ptr<ItemListBase>, 9> lists_;
};

template <class T>
void ItemList<T>::add(const std::shared_ptr<T>& item)
{
    if (!item)
        return;
    item->id();  // assigns one first
    if (!indexedIfNew(*item, items_.size()))
        return;
    if (setsBackPointer_ && item->database() == nullptr)
        item->setDatabase(&owner_);
    items_.push_back(item);
}

}  // namespace DataModel::Cfg
