#include "datamodel/MongoConnection.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Logger.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/String.h>
#include <bson/bson.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include "datamodel/AuditEntry.h"
#include "datamodel/Database.h"
#include "datamodel/Event.h"
#include "datamodel/HeldStudyLock.h"
#include "datamodel/Link.h"
#include "datamodel/Measurement.h"
#include "datamodel/ObjectId.h"
#include "datamodel/ObjectIdKey.h"
#include "datamodel/StudyIndexes.h"
#include "datamodel/StudyInfo.h"
#include "datamodel/StudySchedule.h"
#include "datamodel/StudyVersion.h"
#include "datamodel/Widget.h"
#include "datamodel/WriteCheck.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "mongo/PrimaryReads.h"

namespace DataModel::Cfg
{
namespace
{

// The database an item is read from; reading into an item that belongs to none is a caller's
// fault.
std::string databaseOf(const CollectionItem& item)
{
    if (item.database() == nullptr)
        throw Poco::IllegalStateException(
            Poco::format("a '%s' item without database cannot be read", item.collection()));
    return item.databaseName();
}

Poco::MongoDB::Document stringFilter(const std::string& key, const std::string& value)
{
    Poco::MongoDB::Document filter;
    filter.add(key, value);
    return filter;
}

Poco::MongoDB::Document idFilter(const std::string& id)
{
    Poco::MongoDB::Document filter;
    filter.add("_id", toObjectId(id));
    return filter;
}

// One line on standard output, flushed at once (the import's progress is read there).
void printLine(const std::string& line)
{
    std::cout << line + "\n" << std::flush;
}

using ItemFactory = std::function<std::shared_ptr<CollectionItem>(Database*)>;

template <class T>
ItemFactory factoryOf()
{
    return
        [](Database* database) -> std::shared_ptr<CollectionItem> { return T::create(database); };
}

// The classes loadItemByType makes, by collection name ("audit-log" is not among them).
const std::map<std::string, ItemFactory>& factoriesByCollection()
{
    static const std::map<std::string, ItemFactory> factories = {
        {Measurement::collectionName, factoryOf<Measurement>()},
        {ScheduleElement::collectionName, factoryOf<ScheduleElement>()},
        {StudySchedule::collectionName, factoryOf<StudySchedule>()},
        {ScheduledEvent::collectionName, factoryOf<ScheduledEvent>()},
        {UnscheduledEvent::collectionName, factoryOf<UnscheduledEvent>()},
        {StudyInfo::collectionName, factoryOf<StudyInfo>()},
        {StudyVersion::collectionName, factoryOf<StudyVersion>()},
        {Widget::collectionName, factoryOf<Widget>()},
    };
    return factories;
}

}  // namespace

MongoConnection::MongoConnection(const std::string& host, int port)
    : host_(host), port_(static_cast<unsigned int>(port))
{
    // The pool connects lazily; an unreachable server fails here, as callers expect.
    Mongo::PooledClient client = pooledClient();
    client.requireServer();
    address_ = client.address();
}

Mongo::PooledClient MongoConnection::pooledClient() const
{
    return Mongo::PooledClient(host_, port_);
}

Poco::MongoDB::Document::Ptr MongoConnection::findExactlyOne(const std::string& database,
                                                             const std::string& collection,
                                                             const Poco::MongoDB::Document& filter)
{
    // Two are enough to tell "exactly one" from "several".
    Mongo::FindOptions options;
    options.limit = 2;
    const auto documents = pooledClient().find(database, collection, filter, options);
    return documents.size() == 1 ? documents.front() : nullptr;
}

bool MongoConnection::readItem(const Poco::MongoDB::Document* filter,
                               const std::string& shownFilter, CollectionItem& item,
                               std::string& error)
{
    const std::string database = databaseOf(item);
    const auto document = filter ? findExactlyOne(database, item.collection(), *filter) : nullptr;
    if (!document)
    {
        error = Poco::format("Failed to Mongo read '%s.%s' {%s}", database, item.collection(),
                             shownFilter);
        return false;
    }
    item.fromMongoDB(*document);
    return true;
}

bool MongoConnection::readItemById(const std::string& id, CollectionItem& item, std::string& error)
{
    if (const auto* prefetched = prefetchedEntry(databaseOf(item), item.collection(), id))
    {
        if (!*prefetched)
            return readItem(nullptr, "_id:" + id, item, error);  // read: not stored
        item.fromMongoDB(**prefetched);
        return true;
    }
    // A text that is no object id matches no document.
    const auto filter = isObjectIdText(id) ? std::optional(idFilter(id)) : std::nullopt;
    return readItem(filter ? &*filter : nullptr, "_id:" + id, item, error);
}

bool MongoConnection::loadItemById(CollectionItem& item, const std::string& id, std::string& error)
{
    return readItemById(id, item, error);
}

bool MongoConnection::readItemByField(const std::string& key, const std::string& value,
                                      CollectionItem& item, std::string& error)
{
    const auto filter = stringFilter(key, value);
    return readItem(&filter, key + ":" + value, item, error);
}

std::size_t MongoConnection::loadSingleItem(CollectionItem& item)
{
    const auto documents =
        pooledClient().find(databaseOf(item), item.collection(), Poco::MongoDB::Document(),
                            Mongo::FindOptions::inIdOrder());
    for (const auto& document : documents)
    {
        // Poco::NotFoundException without "_id", Poco::BadCastException for another type.
        document->get<Poco::MongoDB::ObjectId::Ptr>("_id");
        item.fromMongoDB(*document);
    }
    return documents.size();
}

const Poco::MongoDB::Document::Ptr* MongoConnection::prefetchedEntry(const std::string& database,
                                                                     const std::string& collection,
                                                                     const std::string& id) const
{
    const auto prefetched = prefetched_.find({database, collection});
    if (prefetched == prefetched_.end() || !isObjectIdText(id))
        return nullptr;
    const auto document = prefetched->second.find(Poco::toLower(id));
    return document == prefetched->second.end() ? nullptr : &document->second;
}

void MongoConnection::prefetch(const std::string& databaseName, const std::string& collection,
                               const std::vector<std::string>& ids)
{
    prefetchWith(databaseName, collection, ids, {});
}

Mongo::FindOptions MongoConnection::projectionOf(const std::vector<std::string>& fields)
{
    Mongo::FindOptions options;
    options.projection = new Poco::MongoDB::Document;
    for (const auto& field : fields)
        options.projection->add(field, 1);
    return options;
}

void MongoConnection::prefetchFields(const std::string& databaseName, const std::string& collection,
                                     const std::vector<std::string>& ids,
                                     const std::vector<std::string>& fields)
{
    prefetchWith(databaseName, collection, ids, projectionOf(fields));
}

void MongoConnection::prefetchFieldsEach(const std::string& databaseName,
                                         const std::string& collection,
                                         const std::vector<std::string>& ids,
                                         const std::vector<std::string>& fields,
                                         const std::function<bool(const Mongo::BsonBytes&)>& visit)
{
    const std::string database = Database::normalizeName(databaseName);
    ById& read = prefetched_[{database, collection}];
    // The ids asked for and not read before, sorted and each once, with whether the find
    // answered them (those it did not are not stored). A sorted vector rather than a hash set:
    // a list asks for tens of thousands.
    std::vector<ObjectIdKey> distinct;
    distinct.reserve(ids.size());
    for (const auto& id : ids)
    {
        const auto key = ObjectIdKey::ofText(id);
        if (key && (read.empty() || read.count(Poco::toLower(id)) == 0))
            distinct.push_back(*key);
    }
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::string> asked;
    asked.reserve(distinct.size());
    for (const auto& key : distinct)
        asked.push_back(key.bytes());
    std::vector<bool> answered(distinct.size());
    const auto text = [](const ObjectIdKey& key)
    {
        bson_oid_t id;
        key.write(id.bytes);
        char digits[25];
        bson_oid_to_string(&id, digits);
        return std::string(digits, 24);
    };
    pooledClient().findByIdsEach(
        database, collection, asked,
        [&](const Mongo::BsonBytes& document)
        {
            bson_iter_t field;
            if (!bson_iter_init_from_data(&field, document.data, document.length) ||
                !bson_iter_find(&field, "_id") || !BSON_ITER_HOLDS_OID(&field))
                return;
            const ObjectIdKey key(bson_iter_oid(&field)->bytes);
            if (const auto position = std::lower_bound(distinct.begin(), distinct.end(), key);
                position != distinct.end() && *position == key)
                answered[static_cast<std::size_t>(position - distinct.begin())] = true;
            if (visit(document))
                read[text(key)] = Mongo::BsonCodec::decode(document.data, document.length);
        },
        projectionOf(fields));
    for (std::size_t position = 0; position < distinct.size(); ++position)
    {
        if (!answered[position])
            read.emplace(text(distinct[position]), nullptr);
    }
}

Poco::MongoDB::Document::Ptr MongoConnection::readDocumentById(const std::string& databaseName,
                                                               const std::string& collection,
                                                               const std::string& id,
                                                               std::string& error)
{
    const std::string database = Database::normalizeName(databaseName);
    Poco::MongoDB::Document::Ptr document;
    if (isObjectIdText(id))
    {
        const auto* prefetched = prefetchedEntry(database, collection, id);
        document = prefetched ? *prefetched : findExactlyOne(database, collection, idFilter(id));
    }
    if (!document)
        error = Poco::format("Failed to Mongo read '%s.%s' {_id:%s}", database, collection, id);
    return document;
}

void MongoConnection::prefetchWith(const std::string& databaseName, const std::string& collection,
                                   const std::vector<std::string>& ids,
                                   const Mongo::FindOptions& options)
{
    const std::string database = Database::normalizeName(databaseName);
    ById& read = prefetched_[{database, collection}];
    std::vector<Poco::MongoDB::ObjectId::Ptr> wanted;
    for (const auto& id : ids)
    {
        if (!isObjectIdText(id))
            continue;
        if (read.emplace(Poco::toLower(id), nullptr).second)
            wanted.push_back(toObjectId(id));
    }
    if (wanted.empty())
        return;
    for (const auto& document : pooledClient().findByIds(database, collection, wanted, options))
    {
        if (document->isType<Poco::MongoDB::ObjectId::Ptr>("_id"))
            read[objectIdText(*document->get<Poco::MongoDB::ObjectId::Ptr>("_id"))] = document;
    }
}

std::shared_ptr<CollectionItem> MongoConnection::loadItemByType(Database& database,
                                                                const std::string& collection,
                                                                const std::string& id,
                                                                std::string& error)
{
    if (factoriesByCollection().count(collection) == 0)
        return nullptr;
    // The document is read before the item is made, so that a miss leaves nothing registered
    // that a later store would write as an empty document.
    const auto document =
        isObjectIdText(id) ? findExactlyOne(database.name(), collection, idFilter(id)) : nullptr;
    if (!document)
    {
        error =
            Poco::format("Failed to Mongo read '%s.%s' {_id:%s}", database.name(), collection, id);
        return nullptr;
    }
    auto item = createItemByType(database, collection);
    item->fromMongoDB(*document);
    return item;
}

std::shared_ptr<CollectionItem> MongoConnection::createItemByType(Database& database,
                                                                  const std::string& collection)
{
    const auto& factories = factoriesByCollection();
    const auto factory = factories.find(collection);
    return factory == factories.end() ? nullptr : factory->second(&database);
}

template <class T>
void MongoConnection::loadAll(const Poco::MongoDB::Document& selector,
                              std::vector<std::shared_ptr<T>>& items, Database* database,
                              const Mongo::FindOptions& options)
{
    if (database == nullptr)
        throw Poco::InvalidArgumentException(Poco::format(
            "'%s' items need a database to be loaded into", std::string(T::collectionName)));
    // Each document becomes its item as the cursor reaches it, read from the cursor's bytes:
    // a version's documents are never held all at once beside their items, and the items
    // stored by the thousand read their fields in place without building a document.
    pooledClient().findBsonEach(
        database->name(), T::collectionName, selector,
        [&](const Mongo::BsonBytes& bytes)
        {
            Mongo::BsonLookup document(Mongo::BsonView::checked(bytes.data, bytes.length));
            auto item = T::create(database);
            item->fromBson(document);
            items.push_back(item);
        },
        options);
}

bool MongoConnection::loadAuditEntries(const std::string& key, const std::string& value,
                                       std::vector<std::shared_ptr<AuditEntry>>& items,
                                       Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadMeasurements(const std::string& key, const std::string& value,
                                       std::vector<std::shared_ptr<Measurement>>& items,
                                       Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadScheduleElements(const std::string& key, const std::string& value,
                                           std::vector<std::shared_ptr<ScheduleElement>>& items,
                                           Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadScheduledEvents(const std::string& key, const std::string& value,
                                          std::vector<std::shared_ptr<ScheduledEvent>>& items,
                                          Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadStudySchedules(const std::string& key, const std::string& value,
                                         std::vector<std::shared_ptr<StudySchedule>>& items,
                                         Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadUnscheduledEvents(const std::string& key, const std::string& value,
                                            std::vector<std::shared_ptr<UnscheduledEvent>>& items,
                                            Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadWidgets(const std::string& key, const std::string& value,
                                  std::vector<std::shared_ptr<Widget>>& items, Database* database)
{
    loadAll(stringFilter(key, value), items, database);
    return true;
}

bool MongoConnection::loadScheduledEventsWhere(const Poco::MongoDB::Document& selector,
                                               std::vector<std::shared_ptr<ScheduledEvent>>& items,
                                               Database* database)
{
    loadAll(selector, items, database);
    return true;
}

namespace
{

// The document's BSON without its top-level field name: the bytes before and after that element,
// under the length of what is left. The document as it is when it has no such field.
std::string withoutField(const Mongo::BsonBytes& document, const char* name)
{
    const auto* bytes = reinterpret_cast<const char*>(document.data);
    bson_iter_t field;
    if (!bson_iter_init_from_data(&field, document.data, document.length) ||
        !bson_iter_find(&field, name))
        return std::string(bytes, document.length);
    const std::uint32_t begin = bson_iter_offset(&field);
    bson_iter_t next = field;
    // The last element ends at the document's closing zero byte.
    const std::uint32_t end = bson_iter_next(&next)
                                  ? bson_iter_offset(&next)
                                  : static_cast<std::uint32_t>(document.length - 1);
    std::string rest;
    rest.reserve(document.length - (end - begin));
    rest.append(bytes, begin).append(bytes + end, document.length - end);
    const auto length = static_cast<std::uint32_t>(rest.size());
    for (int i = 0; i < 4; ++i)
        rest[static_cast<std::size_t>(i)] = static_cast<char>(length >> (8 * i) & 0xFF);
    return rest;
}

}  // namespace

bool MongoConnection::loadScheduledEventFieldsEach(
    const Poco::MongoDB::Document& selector, const std::vector<std::string>& fields,
    const std::string& readInPlace, std::vector<std::shared_ptr<ScheduledEvent>>& items,
    Database& database, const std::function<bool(const Mongo::BsonBytes&)>& visit)
{
    Mongo::FindOptions options = projectionOf(fields);
    options.sort = Mongo::FindOptions::inIdOrder().sort;
    pooledClient().findBsonEach(
        database.name(), ScheduledEvent::collectionName, selector,
        [&](const Mongo::BsonBytes& document)
        {
            // Read in place, as a version's load reads its events; rest holds the bytes the
            // view reads when the visit took the links.
            const bool linksRead = visit(document);
            const std::string rest =
                linksRead ? withoutField(document, readInPlace.c_str()) : std::string();
            Mongo::BsonLookup stored(
                linksRead ? Mongo::BsonView::checked(rest.data(), rest.size())
                          : Mongo::BsonView::checked(document.data, document.length));
            auto item = ScheduledEvent::create(&database);
            item->fromBson(stored);
            items.push_back(item);
        },
        options);
    return true;
}

bool MongoConnection::loadUnscheduledEventsWhere(
    const Poco::MongoDB::Document& selector, std::vector<std::shared_ptr<UnscheduledEvent>>& items,
    Database* database)
{
    loadAll(selector, items, database);
    return true;
}

namespace
{

template <class T>
using Loader = bool (MongoConnection::*)(const std::string&, const std::string&,
                                         std::vector<std::shared_ptr<T>>&, Database*);

// Runs one loader over the items of a version and reports its count on standard output.
template <class T>
bool loadAndReport(MongoConnection& connection, Loader<T> load, const std::string& versionId,
                   Database* database, const std::string& suffix)
{
    std::vector<std::shared_ptr<T>> items;
    if (!(connection.*load)("_version.id", versionId, items, database))
        return false;
    printLine(Poco::format("Mongo read '%z' %s", items.size(), suffix));
    return true;
}

}  // namespace

bool MongoConnection::loadVersionItems(StudyVersion& version, const std::string& versionId,
                                       AuditTrail trail)
{
    Database* database = version.database();
    if (database == nullptr)
        throw Poco::IllegalStateException("a version without database cannot be loaded");
    auto& self = *this;
    return loadAndReport(self, &MongoConnection::loadWidgets, versionId, database, "widgets") &&
           loadAndReport(self, &MongoConnection::loadMeasurements, versionId, database,
                         "measurements") &&
           loadAndReport(self, &MongoConnection::loadUnscheduledEvents, versionId, database,
                         "unscheduled_events") &&
           loadAndReport(self, &MongoConnection::loadScheduledEvents, versionId, database,
                         "scheduled_events") &&
           loadAndReport(self, &MongoConnection::loadStudySchedules, versionId, database,
                         "study_schedules") &&
           loadAndReport(self, &MongoConnection::loadScheduleElements, versionId, database,
                         "schedule_elements") &&
           loadAuditTrail(versionId, trail, database);
}

bool MongoConnection::loadAuditTrail(const std::string& versionId, AuditTrail trail,
                                     Database* database)
{
    auto selector = stringFilter("_version.id", versionId);
    // An entry without link, or with one that is not a sub-document, has no "_link.type" and
    // is read.
    if (trail == AuditTrail::withoutWidgets)
        selector.addNewDocument("_link.type").add("$ne", std::string(Widget::collectionName));
    std::vector<std::shared_ptr<AuditEntry>> items;
    loadAll(selector, items, database);
    printLine(Poco::format("Mongo read '%z' %s", items.size(), std::string("audit_entries")));
    return true;
}

bool MongoConnection::finishImport(StudyVersion& version, const Poco::Timestamp& start,
                                   AuditTrail trail)
{
    // The items name the version by its id as stored (lower-case digits), also when the caller
    // gave the id in another case.
    if (!loadVersionItems(version, version.currentId(), trail))
        return false;
    printLine(
        Poco::format("Mongo import: %?ims", static_cast<Poco::Int64>(start.elapsed() / 1000)));
    return true;
}

bool MongoConnection::importVersionById(StudyVersion& version, const std::string& id,
                                        AuditTrail trail)
{
    const Poco::Timestamp start;
    std::string error;
    return readItemById(id, version, error) && finishImport(version, start, trail);
}

bool MongoConnection::importVersionByName(StudyVersion& version, const std::string& name)
{
    const Poco::Timestamp start;
    std::string error;
    return readItemByField("name", name, version, error) &&
           finishImport(version, start, AuditTrail::whole);
}

std::string MongoConnection::readStudyName(const std::string& databaseName)
{
    // Only the names: a document whose links are malformed still tells which study it is.
    auto options = Mongo::FindOptions::inIdOrder();
    options.projection = new Poco::MongoDB::Document;
    options.projection->add("name", 1);
    std::string name;
    for (const auto& document :
         pooledClient().find(Database::normalizeName(databaseName), StudyInfo::collectionName,
                             Poco::MongoDB::Document(), options))
    {
        // As loadSingleItem reads them: a later document's name replaces an earlier one's.
        if (document->isType<std::string>("name"))
            name = document->get<std::string>("name");
    }
    return name;
}

std::vector<std::string> MongoConnection::listDatabaseNames()
{
    return pooledClient().listDatabaseNames();
}

bool MongoConnection::hasDatabase(const std::string& databaseName)
{
    const auto names = listDatabaseNames();
    return std::find(names.begin(), names.end(), Database::normalizeName(databaseName)) !=
           names.end();
}

bool MongoConnection::storeDatabase(Database& database)
{
    Mongo::PooledClient client = pooledClient();
    return database.store(client);
}

bool MongoConnection::eraseDatabase(Database& database)
{
    Mongo::PooledClient client = pooledClient();
    return database.erase(client);
}

namespace
{

Poco::Logger& versionLogger()
{
    return Poco::Logger::get("DataModel.Cfg.MongoConnection");
}

// Logs a write that failed and answers false; true for one that succeeded.
bool checked(const Mongo::WriteResult& result, const std::string& what)
{
    std::string error;
    if (isAcknowledged(result, error))
        return true;
    versionLogger().error(Poco::format("%s failed: %s", what, error));
    return false;
}

}  // namespace

std::vector<MongoConnection::NamedVersion> MongoConnection::versionsNamed(
    const std::string& databaseName, const std::string& name)
{
    Mongo::FindOptions options;
    options.projection = new Poco::MongoDB::Document;
    options.projection->add("_id", 1).add(StudyVersion::storingField, 1);
    const Mongo::PrimaryReads fromPrimary;  // a name check decides what is stored next
    std::vector<NamedVersion> versions;
    for (const auto& document :
         pooledClient().find(Database::normalizeName(databaseName), StudyVersion::collectionName,
                             stringFilter("name", name), options))
    {
        if (document->isType<Poco::MongoDB::ObjectId::Ptr>("_id"))
            versions.push_back(
                {objectIdText(*document->get<Poco::MongoDB::ObjectId::Ptr>("_id")),
                 document->get<std::string>(StudyVersion::storingField, std::string())});
    }
    return versions;
}

bool MongoConnection::eraseUnfinishedVersion(const std::string& databaseName,
                                             const std::string& versionId,
                                             const HeldStudyLock& held)
{
    held.assertHeldFor(databaseName);
    const std::string database = Database::normalizeName(databaseName);
    const std::string what =
        Poco::format("erasing the unfinished version '%s' of '%s'", versionId, database);
    Mongo::PooledClient client = pooledClient();
    Poco::MongoDB::Document marked = idFilter(versionId);
    marked.addNewDocument(StudyVersion::storingField).add("$exists", true);
    if (!client.findOne(database, StudyVersion::collectionName, marked))
    {
        versionLogger().error(what + " refused: its version document carries no storing mark");
        return false;
    }
    // Its items first and its version document last, so that an erasure cut short is found
    // again by the next one.
    const auto removed = [&](const std::string& collection, const Poco::MongoDB::Document& filter)
    {
        confirmFence(database, held);
        return checked(client.remove(database, collection, filter), what);
    };
    for (const std::string& collection : Database::collectionOrder)
    {
        if (collection == StudyInfo::collectionName || collection == StudyVersion::collectionName)
            continue;
        if (!removed(collection, stringFilter("_version.id", versionId)))
            return false;
    }
    if (!removed(AuditEntry::collectionName, stringFilter("_link.id", versionId)) ||
        !removed(StudyVersion::collectionName, marked))
        return false;
    versionLogger().warning(
        Poco::format("Erased the unfinished version '%s' of '%s'", versionId, database));
    return true;
}

// The parts of a new version in the order they are stored: its version document first, so that
// whatever else of it is stored can be found by the version's name until the study lists it;
// then its other items; the study item, whose stored list changes last, stays out.
struct MongoConnection::NewVersion
{
    explicit NewVersion(Database& database) : version(database.name()), items(database.name())
    {
        std::vector<std::shared_ptr<CollectionItem>> all;
        database.allItems(all);
        for (const auto& item : all)
        {
            if (item->collection() == StudyVersion::collectionName)
                version.add(item);
            else if (item->collection() != StudyInfo::collectionName)
                items.add(item);
        }
    }

    Database version;
    Database items;
    // Called once what was stored of the version is erased again after a failure.
    std::function<void()> erased;
};

bool MongoConnection::storeNewVersion(Database& database, const std::shared_ptr<StudyInfo>& study,
                                      const std::string& versionId, StudyFields fields,
                                      StudyDocument document, const std::string& storingCommand,
                                      const HeldStudyLock& held,
                                      const std::function<void()>& erased)
{
    held.assertHeldFor(database.name());
    // Nothing is stored for a study that another holder took or removed meanwhile.
    if (confirmFence(database.name(), held) == 0 && document == StudyDocument::stored)
        throw held.lost();
    // One client for the store and, where it fails, the erasure: the steps' leases nest on it.
    Mongo::PooledClient store = pooledClient();
    const auto version = database.findStudyVersionById(versionId);
    if (!version)
        throw Poco::NotFoundException(
            Poco::format("the new version '%s' is not in '%s'", versionId, database.name()));
    // Before the items, so that a study stored by an earlier release gets them too.
    StudyIndexes::ensure(store, database.name());
    // The mark is for this store's writes alone.
    struct Marking
    {
        ~Marking() { version->setStoringMark(std::string()); }
        std::shared_ptr<StudyVersion> version;
    } marking{version};
    version->setStoringMark(storingCommand);
    NewVersion parts(database);
    parts.erased = erased;
    try
    {
        if (storeAndList(parts, study, versionId, fields, document, held))
            return true;
    }
    catch (...)
    {
        if (eraseUnlessListedAfterAFailure(parts, versionId))
            return true;
        throw;
    }
    return eraseUnlessListedAfterAFailure(parts, versionId);
}

bool MongoConnection::eraseUnlessListedAfterAFailure(NewVersion& parts,
                                                     const std::string& versionId)
{
    // A write can be applied and its reply lost: the listing's, too. So the study is asked
    // before anything is erased: a version it lists is whole (its items went in first).
    const std::string& database = parts.items.name();
    std::optional<bool> listed;
    try
    {
        listed = listsVersion(database, versionId);
    }
    catch (const Poco::Exception& e)
    {
        versionLogger().error(e.displayText());
    }
    if (!listed)
    {
        // Nothing is erased that the study may list; the next command of its name decides.
        logStranded(database, versionId);
        return false;
    }
    if (*listed)
    {
        versionLogger().warning(Poco::format(
            "The version '%s' of '%s' is listed although a write of its store failed (its reply "
            "was lost): it is kept as stored",
            versionId, database));
        return true;
    }
    eraseUnlisted(parts, versionId);
    return false;
}

bool MongoConnection::listsVersion(const std::string& database, const std::string& versionId)
{
    Mongo::FindOptions options;
    options.limit = 1;
    options.projection = new Poco::MongoDB::Document;
    options.projection->add("_id", 1);
    const Mongo::PrimaryReads fromPrimary;  // decides whether a stored version is erased
    return !pooledClient()
                .find(database, StudyInfo::collectionName, stringFilter("_versions.id", versionId),
                      options)
                .empty();
}

bool MongoConnection::storeAndList(NewVersion& parts, const std::shared_ptr<StudyInfo>& study,
                                   const std::string& versionId, StudyFields fields,
                                   StudyDocument document, const HeldStudyLock& held)
{
    if (!storeDatabase(parts.version) || !storeDatabase(parts.items))
        return false;
    // A holder that knows its lease lost lists nothing; the fence decides for one that does not.
    held.confirmHeld();
    // The study's own fields as the command read them from the capture server, in the update
    // that lists the version, so that no list change is lost; a copy leaves them alone.
    const std::string& database = parts.items.name();
    Poco::MongoDB::Document update;
    if (fields == StudyFields::fromCaptureServer)
        study->CollectionItem::toMongoDB(update.addNewDocument("$set"));
    Link::write(update.addNewDocument("$addToSet"), "_versions", StudyVersion::collectionName,
                versionId);
    Mongo::PooledClient client = pooledClient();
    Poco::MongoDB::Document filter = idFilter(study->id());
    const auto result =
        client.update(database, StudyInfo::collectionName, held.fenced(filter), update);
    if (!checked(result, Poco::format("listing version '%s' in '%s'", versionId, database)))
        return false;
    if (result.matched == 0 && !storeFirstStudy(study, document, held))
        return false;
    unmark(database, versionId);
    return true;
}

bool MongoConnection::storeFirstStudy(const std::shared_ptr<StudyInfo>& study,
                                      StudyDocument document, const HeldStudyLock& held)
{
    const std::string database = study->databaseName();
    Mongo::PooledClient client = pooledClient();
    // A study document that is there without this fence was raised by a newer holder; one that
    // is gone was removed: neither is written over, nor made again.
    if (document != StudyDocument::first ||
        client.findOne(database, StudyInfo::collectionName, Poco::MongoDB::Document()))
        throw held.lost();
    StudyIndexes::ensureOneStudyDocument(client, database);
    Poco::MongoDB::Document first = idFilter(study->id());
    study->toMongoDB(first);
    held.fenced(first);
    held.confirmHeld();
    const auto inserted = client.insert(database, StudyInfo::collectionName, first);
    if (inserted.succeeded())
        return true;
    // Another holder's first study document came first (the unique index refused this one).
    if (client.findOne(database, StudyInfo::collectionName, Poco::MongoDB::Document()))
        throw held.lost();
    return checked(inserted, Poco::format("storing the study document of '%s'", database));
}

void MongoConnection::unmark(const std::string& database, const std::string& versionId)
{
    Poco::MongoDB::Document update;
    update.addNewDocument("$unset").add(StudyVersion::storingField, std::string());
    try
    {
        checked(pooledClient().update(database, StudyVersion::collectionName, idFilter(versionId),
                                      update),
                Poco::format("taking the storing mark off the listed version '%s' of '%s'",
                             versionId, database));
    }
    catch (const Poco::Exception& e)
    {
        versionLogger().error(e.displayText());
    }
}

bool MongoConnection::eraseStoredVersion(Database& database, const HeldStudyLock& held)
{
    held.assertHeldFor(database.name());
    NewVersion parts(database);
    confirmFence(database.name(), held);
    if (!eraseDatabase(parts.items))
        return false;
    confirmFence(database.name(), held);
    return eraseDatabase(parts.version);
}

std::size_t MongoConnection::confirmFence(const std::string& databaseName,
                                          const HeldStudyLock& held)
{
    held.assertHeldFor(databaseName);
    Mongo::PooledClient client = pooledClient();
    return held.confirmFence(client);
}

void MongoConnection::eraseUnlisted(NewVersion& parts, const std::string& versionId)
{
    // The version document last, so that what an erasure cut short leaves is still found by the
    // version's name.
    bool erased = false;
    try
    {
        erased = eraseDatabase(parts.items) && eraseDatabase(parts.version);
    }
    catch (const Poco::Exception& e)
    {
        versionLogger().error(e.displayText());
    }
    if (!erased)
        logStranded(parts.items.name(), versionId);
    else if (parts.erased)
        parts.erased();
}

void MongoConnection::logStranded(const std::string& database, const std::string& versionId)
{
    versionLogger().error(Poco::format(
        "The version '%s' of '%s' is stored in part and not listed, and could not be erased: "
        "the next import, copy or sync under its name erases it",
        versionId, database));
}

bool MongoConnection::unlistVersion(const StudyInfo& study, const std::string& versionId,
                                    const HeldStudyLock& held)
{
    const std::string database = study.databaseName();
    held.assertHeldFor(database);
    held.confirmHeld();
    const std::string what = Poco::format("unlisting version '%s' in '%s'", versionId, database);
    Mongo::PooledClient client = pooledClient();
    Poco::MongoDB::Document pull;
    pull.addNewDocument("$pull").addNewDocument("_versions").add("id", versionId);
    Poco::MongoDB::Document filter = idFilter(study.currentId());
    const auto result =
        client.update(database, StudyInfo::collectionName, held.fenced(filter), pull);
    if (!checked(result, what))
        return false;
    if (result.matched == 0)
    {
        if (client.findOne(database, StudyInfo::collectionName, idFilter(study.currentId())))
            throw held.lost();
        versionLogger().error(what + " failed: the study document is not stored");
        return false;
    }
    Poco::MongoDB::Document active = idFilter(study.currentId());
    active.add("_active-version.id", versionId);
    Poco::MongoDB::Document clear;
    clear.addNewDocument("$set").add("_active-version", Poco::MongoDB::NullValue());
    return checked(client.update(database, StudyInfo::collectionName, held.fenced(active), clear),
                   what);
}

bool MongoConnection::dropDatabase(const std::string& databaseName, const HeldStudyLock& held)
{
    std::string reason;
    if (!Database::isAcceptableName(databaseName, reason))
    {
        versionLogger().error(Poco::format("Refused to drop '%s': %s", databaseName, reason));
        return false;
    }
    held.assertHeldFor(databaseName);
    // The drop itself cannot be conditioned: it follows the check at once.
    confirmFence(databaseName, held);
    try
    {
        pooledClient().dropDatabase(Database::normalizeName(databaseName));
        return true;
    }
    catch (const Mongo::ServerException&)
    {
        return false;  // the server refused: the database stays
    }
}

}  // namespace DataModel::Cfg
