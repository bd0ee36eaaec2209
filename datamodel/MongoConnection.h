#pragma once

#include <Poco/MongoDB/Document.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mongo/PooledClient.h"

namespace DataModel::Cfg
{

class AuditEntry;
class CollectionItem;
class Database;
class HeldStudyLock;
class Measurement;
class ScheduleElement;
class ScheduledEvent;
class StudyInfo;
class StudySchedule;
class StudyVersion;
class UnscheduledEvent;
class Widget;

// Which of the stored study document's own fields the update that lists a new version sets.
enum class StudyFields
{
    kept,               // a copy: the study document's fields stay as stored
    fromCaptureServer,  // an import or synchronization: name, description, "edc-information"
};

// Whether a version's store may store the study document: StudyDocument::first for the first
// import of a new study (none was stored when the lock was taken), StudyDocument::stored for
// every other store, whose study document is never stored again when it is gone (a removal).
enum class StudyDocument
{
    stored,
    first,
};

// Which of a version's audit entries a load of the whole version reads.
enum class AuditTrail
{
    whole,
    // All but the entries linked to a widget: a synchronization makes every widget of its new
    // version anew and carries over only the entries of the stored items it matches, so that
    // it never reads the widgets' entries (a version's largest share of them).
    withoutWidgets,
};

// The study data model's MongoDB access for one operation: fills a Database from a stored study
// database (one item by id or by a field, every document of a collection, a whole study version
// with all its items) and stores or erases a whole Database. Made by one thread for one operation
// and dropped at its end; never shared or copied. Each of its calls takes a pooled client and
// gives it back before it returns (calls nested in another one of the thread share its client),
// so that no client is held while the operation waits on something else, such as the capture
// server; the documents it prefetched stay with it in between.
//
// Items are read from the MongoDB database named by their Database (Database::name) and the
// collection named by their class. Items that the loaders create are made with their class's
// factory, so they are registered in the given Database at once, with a fresh id that the stored
// "_id" then replaces.
//
// Transport and server failures throw (Mongo::ConnectionException, Mongo::ServerException, both
// Poco::Exception), as do malformed documents (the items' fromMongoDB); items created before such
// an exception stay registered. A document that is missing, or a query that matches more than
// one, is no exception: the reads answer false or null with an error text.
//
// Reads follow the URI's read preference, but those that decide what is written next go to the
// primary (Mongo::PrimaryReads): the version names, the listing check after a failed store, and
// every read of a thread that holds a study's lock.
//
// Keys given to the reads are field paths chosen by the calling code; values are always sent as
// BSON strings, so outside input cannot become a query operator.
//
// Example (the usual load of a study configuration):
//
//     DataModel::Cfg::MongoConnection connection(settings.host, settings.port);
//     DataModel::Cfg::Database database(studyName);
//     auto study = DataModel::Cfg::StudyInfo::create(&database);
//     if (connection.loadSingleItem(*study) == 0)
//         ... no study stored under that name ...
//     auto version = DataModel::Cfg::StudyVersion::create(&database);
//     if (!connection.importVersionById(*version, versionId))
//         ... no such version ...
class MongoConnection
{
public:
    // Throws Mongo::ConnectionException when no server answers at host and port: at once when
    // the pool's monitoring knows it is away, otherwise within the server selection time. Sends
    // no command (the pool's monitoring knows whether its server answers).
    MongoConnection(const std::string& host, int port);

    MongoConnection(const MongoConnection&) = delete;
    MongoConnection& operator=(const MongoConnection&) = delete;

    // The server's address for log lines (without credentials).
    const std::string& address() const { return address_; }

    // Reads the document with "_id" id from item's collection into item (fromMongoDB) when
    // exactly one matches. Otherwise, and for an id that is not 24 hexadecimal digits, error gets
    // "Failed to Mongo read '<database>.<collection>' {_id:<id>}", item stays as it was and the
    // answer is false. The item must belong to a Database.
    bool readItemById(const std::string& id, CollectionItem& item, std::string& error);
    // readItemById with the arguments in this order.
    bool loadItemById(CollectionItem& item, const std::string& id, std::string& error);
    // The same for the document whose key equals the string value; the error text is
    // "Failed to Mongo read '<database>.<collection>' {<key>:<value>}".
    bool readItemByField(const std::string& key, const std::string& value, CollectionItem& item,
                         std::string& error);

    // Reads every document of item's collection into item, one after the other in "_id" order
    // (each overwrites what fromMongoDB overwrites), with one find; meant for the one document of
    // the "study" collection. Returns the number of documents read: 0 tells that nothing is stored,
    // whatever id the item got at registration.
    std::size_t loadSingleItem(CollectionItem& item);

    // Prefetches the documents of collection in the database (normalized) whose "_id" is one of
    // ids, with one find: the reads by id that follow on this MongoConnection (readItemById,
    // loadItemById) then take them from memory, each into its own item, as a read would have
    // found them at this moment; a prefetched id that is not stored reads as not stored. Ids
    // prefetched before, and texts that are no object id, are left out. For an operation that
    // reads many items by id whose ids it knows: they cost one command instead of one each.
    void prefetch(const std::string& databaseName, const std::string& collection,
                  const std::vector<std::string>& ids);
    // prefetch of the given fields alone (and "_id"): the reads by id that follow give documents
    // that hold only these, and items read from them hold the others as absent. For an operation
    // that needs a few fields of many documents, such as their links.
    void prefetchFields(const std::string& databaseName, const std::string& collection,
                        const std::vector<std::string>& ids,
                        const std::vector<std::string>& fields);
    // prefetchFields for a caller that reads a value or two of many documents in place: each
    // stored document is handed to visit as its BSON, valid during the call only, in the server's
    // order, and is kept as a prefetched document only where visit answers true. A document not
    // kept reads by id later as if it had never been prefetched; an id not stored reads as not
    // stored. Ids prefetched before, and texts that are no object id, are left out of the find.
    void prefetchFieldsEach(const std::string& databaseName, const std::string& collection,
                            const std::vector<std::string>& ids,
                            const std::vector<std::string>& fields,
                            const std::function<bool(const Mongo::BsonBytes& document)>& visit);
    // The document of collection in the database (normalized) with "_id" id, as readItemById
    // would read it (from what was prefetched, else with a find), without making an item of it.
    // Null, with error as readItemById gives it, when it is not stored.
    Poco::MongoDB::Document::Ptr readDocumentById(const std::string& databaseName,
                                                  const std::string& collection,
                                                  const std::string& id, std::string& error);

    // Reads the document id of the collection ("measurement", "element", "schedule",
    // "scheduled-event", "unscheduled-event", "study", "version" or "widget") into a new item of
    // that class registered in database. Null when the collection is none of these (error stays
    // as it was) or when the document cannot be read (error as readItemById gives it); nothing is
    // registered then.
    std::shared_ptr<CollectionItem> loadItemByType(Database& database,
                                                   const std::string& collection,
                                                   const std::string& id, std::string& error);
    // A new empty item of the class that loadItemByType makes for collection, registered in
    // database; null, with nothing registered, for a collection that has none. Needs no server.
    static std::shared_ptr<CollectionItem> createItemByType(Database& database,
                                                            const std::string& collection);

    // Each creates one item in database (not null) for every document of its collection whose key
    // (a field path such as "_version.id") equals the string value, in "_id" order, and
    // appends it to items (not cleared first). Always true; failures throw.
    bool loadAuditEntries(const std::string& key, const std::string& value,
                          std::vector<std::shared_ptr<AuditEntry>>& items, Database* database);
    bool loadMeasurements(const std::string& key, const std::string& value,
                          std::vector<std::shared_ptr<Measurement>>& items, Database* database);
    bool loadScheduleElements(const std::string& key, const std::string& value,
                              std::vector<std::shared_ptr<ScheduleElement>>& items,
                              Database* database);
    bool loadScheduledEvents(const std::string& key, const std::string& value,
                             std::vector<std::shared_ptr<ScheduledEvent>>& items,
                             Database* database);
    bool loadStudySchedules(const std::string& key, const std::string& value,
                            std::vector<std::shared_ptr<StudySchedule>>& items, Database* database);
    bool loadUnscheduledEvents(const std::string& key, const std::string& value,
                               std::vector<std::shared_ptr<UnscheduledEvent>>& items,
                               Database* database);
    bool loadWidgets(const std::string& key, const std::string& value,
                     std::vector<std::shared_ptr<Widget>>& items, Database* database);

    // The same for the documents that selector matches, a filter the calling code builds (its
    // values must never come from outside input as operators).
    bool loadScheduledEventsWhere(const Poco::MongoDB::Document& selector,
                                  std::vector<std::shared_ptr<ScheduledEvent>>& items,
                                  Database* database);
    // loadScheduledEventsWhere of the given fields alone (field paths, and "_id"), in id order:
    // the items hold the others as absent (links empty, no version), for a list that shows a
    // part of each item. Each document is made into its item as the cursor reaches it. The
    // caller reads one field (readInPlace, a top-level name) of each document itself: visit
    // gets each document's BSON, valid during the call only, before its item is made; where it
    // answers true, the item is made as if that field were not stored.
    bool loadScheduledEventFieldsEach(
        const Poco::MongoDB::Document& selector, const std::vector<std::string>& fields,
        const std::string& readInPlace, std::vector<std::shared_ptr<ScheduledEvent>>& items,
        Database& database, const std::function<bool(const Mongo::BsonBytes& document)>& visit);
    bool loadUnscheduledEventsWhere(const Poco::MongoDB::Document& selector,
                                    std::vector<std::shared_ptr<UnscheduledEvent>>& items,
                                    Database* database);

    // Loads every item whose "_version" names versionId into version's Database (which it must
    // belong to): widgets, measurements, unscheduled events, scheduled events, schedules,
    // schedule elements and audit entries, in this order, writing one line per class to standard
    // output ("Mongo read '3' widgets", ...). The version's own document is not read.
    bool loadVersionItems(StudyVersion& version, const std::string& versionId,
                          AuditTrail trail = AuditTrail::whole);
    // Reads the version document id into version, then all its items, and writes
    // "Mongo import: <n>ms" to standard output. False, with nothing written, when the version
    // document cannot be read.
    bool importVersionById(StudyVersion& version, const std::string& id,
                           AuditTrail trail = AuditTrail::whole);
    // The same for the one version whose "name" equals name; false when none or several have it.
    bool importVersionByName(StudyVersion& version, const std::string& name);

    // The name of the study item stored in the database (normalized as Database does), or "" when
    // there is none; of several, the one loadSingleItem keeps (the last in "_id" order). Only the
    // name is read, so that a study document whose links are malformed still gives it.
    std::string readStudyName(const std::string& databaseName);

    // The names of the server's databases, in the server's listing order.
    std::vector<std::string> listDatabaseNames();
    // Whether the server lists the database (normalized).
    bool hasDatabase(const std::string& databaseName);

    // Database::store and Database::erase on this connection.
    bool storeDatabase(Database& database);
    bool eraseDatabase(Database& database);
    // Erases a stored version loaded into database (importVersionById): its items first, its
    // version document last, so that an erasure cut short can be repeated by the version's id.
    // Each deletion is fenced by held (confirmFence).
    bool eraseStoredVersion(Database& database, const HeldStudyLock& held);

    // The versions of a study. A study document lists its versions in "_versions"; these change
    // that list with one atomic update each, so that commands that add or remove versions never
    // write back a list read before another command changed it. Commands on one study database
    // must still be serialized by the caller: the check for a free name and the first version of
    // a new study (which stores the study document itself) are no single update.

    // A "version" document of a name: its id, and the mark of the command storing it ("" for
    // none: a version listed, or one kept unlisted, such as an older release left).
    struct NamedVersion
    {
        std::string id;
        std::string storingMark;
    };
    // The "version" documents of the database (normalized) that have that name, in the server's
    // order, listed by the study or not; read from the primary, as the name check that uses them
    // decides what is stored and erased.
    std::vector<NamedVersion> versionsNamed(const std::string& databaseName,
                                            const std::string& name);
    // Erases a version that a cut-short import, copy or synchronization left, under the study's
    // lock (held, which must be the database's; Poco::IllegalStateException otherwise): only
    // while its version document carries the storing mark (false, nothing erased, otherwise).
    // Every document whose "_version" names it, the audit entries linked to it, then its version
    // document. False when a write failed (logged); what was erased stays erased, and the version
    // document goes last, so that a later call finds it. Each deletion is fenced by held
    // (confirmFence): a holder that lost its lease erases nothing another one is storing.
    bool eraseUnfinishedVersion(const std::string& databaseName, const std::string& versionId,
                                const HeldStudyLock& held);
    // Stores the new version versionId held in database, under the study's lock (held, which
    // must be the database's): first the database's indexes (StudyIndexes::ensure; a transport
    // failure throws before anything is stored), then its version document, then every other
    // item of database but its study items (storeDatabase), then one update of the stored study
    // document with study's id adds versionId to its list ("$addToSet") and, with
    // StudyFields::fromCaptureServer, sets its name, description and "edc-information" to
    // study's. That update is fenced: it takes effect only while the study document's fence
    // names held's token. With StudyDocument::first and no study document stored, study is
    // stored whole instead, with its own list (which must name the version) and the fence,
    // once: a second study document is refused by a unique index. A listing that the fence
    // refuses, a study document that is gone, or another's first document throws held's
    // refusal (StudyBusyException) once what was stored of the version is erased again.
    //
    // When a write fails or throws, the study is read again: a version it lists after all (the
    // listing was applied, its reply lost) is kept and the answer is true; otherwise the items
    // stored before are erased again and the answer is false (or the exception passes on):
    // nothing half stored is listed, and the study document is as it was. Where that read or
    // that erasure cannot run either, an error naming the database and the version is logged
    // and nothing is erased; the version is then an unfinished one for eraseUnfinishedVersion.
    //
    // The version document carries the storing mark (StudyVersion::setStoringMark) with
    // storingCommand until the study lists it; the mark is then taken away, and a mark left
    // because that last update failed is harmless (a listed version is never erased).
    // erased, when given, is called once the erasure after a failed store has run to its end.
    bool storeNewVersion(Database& database, const std::shared_ptr<StudyInfo>& study,
                         const std::string& versionId, StudyFields fields, StudyDocument document,
                         const std::string& storingCommand, const HeldStudyLock& held,
                         const std::function<void()>& erased = {});
    // Takes versionId out of the list of the stored study document with study's id ("$pull"),
    // and clears the study's active version when it named versionId, both fenced by held's
    // token. False when no such document is stored or a write failed (logged); held's refusal
    // (StudyBusyException) when the fence names another taking of the lease.
    bool unlistVersion(const StudyInfo& study, const std::string& versionId,
                       const HeldStudyLock& held);
    // Drops the database (normalized), right after checking held's token against the study
    // document's fence (held's refusal when another taking raised it; a database without a
    // study document is dropped on the lease alone). A name that Database::isAcceptableName
    // refuses is never dropped (false, logged). True when the server's "ok" is 1, as any number
    // or a boolean.
    bool dropDatabase(const std::string& databaseName, const HeldStudyLock& held);
    // Throws held's refusal (StudyBusyException) unless held is current: its lease not known
    // lost, and every study document of the database (normalized) names its token in the fence
    // (none stored: the lease alone decides). The check before each step that no single
    // conditional update can fence (a deletion, the drop, a write of a version document).
    // Answers how many study documents are stored.
    std::size_t confirmFence(const std::string& databaseName, const HeldStudyLock& held);

private:
    struct NewVersion;
    bool storeAndList(NewVersion& parts, const std::shared_ptr<StudyInfo>& study,
                      const std::string& versionId, StudyFields fields, StudyDocument document,
                      const HeldStudyLock& held);
    // The listing found no study document of its fence: stores study as the database's first
    // (StudyDocument::first) or throws held's refusal.
    bool storeFirstStudy(const std::shared_ptr<StudyInfo>& study, StudyDocument document,
                         const HeldStudyLock& held);
    // Takes the storing mark off the listed version's document; a failure is only logged.
    void unmark(const std::string& database, const std::string& versionId);
    // After a failed store: true when the study lists the version all the same (kept); else
    // erases what was stored (eraseUnlisted), or keeps it when the study cannot be read (logged).
    bool eraseUnlessListedAfterAFailure(NewVersion& parts, const std::string& versionId);
    // Whether a study document of database lists versionId; throws when it cannot be read.
    bool listsVersion(const std::string& database, const std::string& versionId);
    // Erases what was stored of a new version whose store failed and calls parts' erased, or
    // logs that it could not.
    void eraseUnlisted(NewVersion& parts, const std::string& versionId);
    // The error that leaves a version's erasure to the next command of its name.
    static void logStranded(const std::string& database, const std::string& versionId);
    // The one document of database.collection that filter matches, or null when none or several.
    Poco::MongoDB::Document::Ptr findExactlyOne(const std::string& database,
                                                const std::string& collection,
                                                const Poco::MongoDB::Document& filter);
    // Reads the one document filter matches into item (a null filter matches nothing); the
    // error text shows shownFilter.
    bool readItem(const Poco::MongoDB::Document* filter, const std::string& shownFilter,
                  CollectionItem& item, std::string& error);
    template <class T>
    void loadAll(const Poco::MongoDB::Document& selector, std::vector<std::shared_ptr<T>>& items,
                 Database* database,
                 const Mongo::FindOptions& options = Mongo::FindOptions::inIdOrder());
    // The prefetched entry of id in database (normalized) and collection: null when id was not
    // prefetched there, else the document, itself null when the id is not stored.
    const Poco::MongoDB::Document::Ptr* prefetchedEntry(const std::string& database,
                                                        const std::string& collection,
                                                        const std::string& id) const;
    // The find's options that project documents on the fields (and "_id").
    static Mongo::FindOptions projectionOf(const std::vector<std::string>& fields);
    // prefetch with the find's options (a projection).
    void prefetchWith(const std::string& databaseName, const std::string& collection,
                      const std::vector<std::string>& ids, const Mongo::FindOptions& options);
    // The end of an import whose version document was read: its items, then the elapsed time.
    bool finishImport(StudyVersion& version, const Poco::Timestamp& start, AuditTrail trail);
    // The version's audit entries (loadVersionItems' last class) as trail says.
    bool loadAuditTrail(const std::string& versionId, AuditTrail trail, Database* database);

    // The prefetched documents, by database and collection, then by id in lower-case digits;
    // null for an id that is not stored.
    using ById = std::map<std::string, Poco::MongoDB::Document::Ptr>;
    std::map<std::pair<std::string, std::string>, ById> prefetched_;

    // A client of the pool for one call (Mongo::PooledClient: those of a thread nest).
    Mongo::PooledClient pooledClient() const;

    std::string host_;
    unsigned int port_;
    std::string address_;
};

}  // namespace DataModel::Cfg
