#pragma once

#include <Poco/Logger.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>
#include <Poco/MongoDB/ObjectId.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "mongo/ClientPool.h"
#include "mongo/MongoException.h"
#include "mongo/WriteResult.h"

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_client_t mongoc_client_t;

namespace Mongo
{

// One BSON document a find hands over, as bytes that stay valid during the visit only.
struct BsonBytes
{
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
};

// Options of find. Null documents and zero numbers are left out of the command.
struct FindOptions
{
    Poco::MongoDB::Document::Ptr projection;
    Poco::MongoDB::Document::Ptr sort;
    Poco::Int64 skip = 0;
    // At most this many documents (0: all). A limit of 2 is the bounded read "at most two".
    Poco::Int64 limit = 0;
    // Documents per batch; every batch is fetched unless singleBatch. 0 brings them in one reply
    // where they fit (a reply holds up to 16 MB) instead of the server's first batch of 101 and
    // a getMore for the rest; with singleBatch, 0 takes the server's first batch.
    Poco::Int32 batchSize = 0;
    // Only the first batch is read and the cursor is closed.
    bool singleBatch = false;

    // Options that sort by "_id", ascending: the order in which the service made the documents
    // (its ids grow with time), where a reply or a rule depends on the order. Without a sort,
    // MongoDB promises no order.
    static FindOptions inIdOrder();
};

// One index of a collection: its key pattern (fields in order, each ascending 1 or descending
// -1), whether it is sparse (it leaves out the documents that lack every key field, which
// suits fields few documents hold; a query that may match such a document cannot use it) and
// whether it is unique (no two documents share a key; one that lacks the fields holds null).
struct IndexSpec
{
    std::vector<std::pair<std::string, int>> keys;
    bool sparse = false;
    bool unique = false;

    // MongoDB's default name: each field with its direction, joined by "_" ("_version.id_1").
    std::string name() const;
};

// Flags of update, combined with |.
enum UpdateFlags
{
    UPDATE_DEFAULT = 0,
    UPDATE_UPSERT = 1,  // insert a document built from the query when nothing matches
    UPDATE_MULTI = 2,   // change every match, not only the first
};

enum class DeleteScope
{
    AllMatches,
    OneMatch,
};

// One statement of an ordered bulk write (PooledClient::bulkWrite).
struct WriteStatement
{
    enum class Kind
    {
        Insert,
        Update,
        Remove,
    };

    // `document` as it stands ("_id" first, or libmongoc puts a fresh one first).
    static WriteStatement insert(const Poco::MongoDB::Document::Ptr& document);
    // `change` is a replacement document or one of update operators; flags as for update.
    static WriteStatement update(const Poco::MongoDB::Document::Ptr& query,
                                 const Poco::MongoDB::Document::Ptr& change,
                                 int flags = UPDATE_DEFAULT);
    static WriteStatement remove(const Poco::MongoDB::Document::Ptr& query,
                                 DeleteScope scope = DeleteScope::AllMatches);
    // insert and update with the document or change given as its BSON bytes (BsonCodec), sent
    // as they stand: a caller that writes many documents encodes each as it is made instead of
    // holding them all.
    static WriteStatement insertEncoded(std::string document);
    static WriteStatement updateEncoded(const Poco::MongoDB::Document::Ptr& query,
                                        std::string change, int flags = UPDATE_DEFAULT);

    Kind kind = Kind::Insert;
    Poco::MongoDB::Document::Ptr query;
    // The inserted document, or the update's change; null when encodedDocument holds it.
    Poco::MongoDB::Document::Ptr document;
    std::string encodedDocument;
    int flags = UPDATE_DEFAULT;
    DeleteScope scope = DeleteScope::AllMatches;
};

// One pooled libmongoc client, held for one operation or a short series of them: the
// constructor takes a client from the process-wide pool of the address (ClientPool), the
// destructor gives it back. A PooledClient is made and destroyed on one thread; make one per use
// rather than keeping it. Reads and writes go through libmongoc's collection and bulk API, so
// that the URI's read and write concern apply and libmongoc retries a read, and on a replica
// set a write, once after a retryable error (a primary that stepped down, a lost connection).
// Reads follow the URI's read preference, except inside a PrimaryReads scope of the thread.
// listDatabases and listCollections go through libmongoc's cursors, which retry them alike;
// only createIndexes, dropDatabase and runCommand's commands are sent as commands, and
// dropDatabase is sent once more here after a retryable error.
//
// They nest: while a thread holds a client of an address, every further PooledClient it makes
// for that address shares that client, which goes back to the pool when the outermost
// PooledClient ends. A step that makes its own PooledClient inside another's (a read inside a
// store, an audit entry inside a request's write) thus takes no second connection.
//
// Failures throw: ConnectionException when the server cannot be reached (within the server
// selection time; the driver's detail is logged, the exception carries none),
// ServerException when it answers with ok 0, UnsupportedTypeException or
// Poco::DataFormatException for BSON the documents cannot hold. Writes do not throw for write
// errors: their WriteResult says what happened. A write whose write concern was not confirmed
// (a writeConcernError) succeeded: it is logged and recorded in UnconfirmedWrites.
//
// Example:
//
//     Mongo::PooledClient client(settings.host, settings.port);
//     Poco::MongoDB::Document filter;
//     filter.add("_id", Poco::MongoDB::ObjectId::Ptr(new Poco::MongoDB::ObjectId(id)));
//     Poco::MongoDB::Document set;
//     set.addNewDocument("$set").add("name", std::string("Visit 1"));
//     Mongo::WriteResult result = client.update("STUDY", "widget", filter, set);
//     if (!result.succeeded())
//         logger.error(Poco::format("update failed: %s", result.errorMessage));
//     for (const auto& doc : client.find("STUDY", "widget", Poco::MongoDB::Document()))
//         ...
class PooledClient
{
public:
    // `host` and `port` as in the settings ("db.server-url", "db.server-port"); `host` may be a
    // whole "mongodb://" or "mongodb+srv://" URI. Blocks while every client of the pool is in use.
    PooledClient(const std::string& host, unsigned int port);
    // A client of the address's pool for that purpose (ClientPool::Purpose::leases: the study
    // leases' own, which the requests' work never holds).
    PooledClient(const std::string& host, unsigned int port, ClientPool::Purpose purpose);
    ~PooledClient();

    PooledClient(const PooledClient&) = delete;
    PooledClient& operator=(const PooledClient&) = delete;

    // "host:port" (or the URI given) for log lines.
    const std::string& address() const { return address_; }

    // The bytes of the documents that finds and listings on this thread have read since it
    // started. The difference of two readings is what the work in between read; the documents
    // and items built from them take several times as much memory.
    static std::size_t bytesReadOnThisThread();

    // Returns when a server that may serve this thread's reads answers (one the URI's read
    // preference allows; the primary inside a PrimaryReads scope): at once, without a command,
    // when the pool's monitoring knows it as answering; otherwise after a ping. Throws
    // ConnectionException when none answers within the server selection time.
    void requireServer();

    // Runs `command` on `database` and returns the reply, also a reply with ok 0 (see isOk).
    // Throws ConnectionException when no reply arrives.
    Poco::MongoDB::Document::Ptr runCommand(const std::string& database,
                                            const Poco::MongoDB::Document& command);

    // The documents matching `filter`, in the server's order, following the cursor to its end
    // (or to options.limit / the first batch).
    std::vector<Poco::MongoDB::Document::Ptr> find(const std::string& database,
                                                   const std::string& collection,
                                                   const Poco::MongoDB::Document& filter,
                                                   const FindOptions& options = {});

    // The same documents as find's, each handed to visit as the cursor reaches it, for a caller
    // that is done with one before the next: a large result is then never held as documents
    // all at once (they take several times their BSON bytes). A throw from visit ends the find.
    void findEach(const std::string& database, const std::string& collection,
                  const Poco::MongoDB::Document& filter,
                  const std::function<void(const Poco::MongoDB::Document::Ptr&)>& visit,
                  const FindOptions& options = {});

    // The documents of findEach, each handed to visit as the BSON the cursor holds, valid only
    // during the call: for a caller that reads some fields in place before (or instead of)
    // building a document. A throw from visit ends the find.
    void findBsonEach(const std::string& database, const std::string& collection,
                      const Poco::MongoDB::Document& filter,
                      const std::function<void(const BsonBytes&)>& visit,
                      const FindOptions& options = {});

    // The documents whose "_id" is one of ids, in the server's order; each batch of up to
    // 100,000 ids is one find that brings all its documents at once (unless they exceed a
    // reply's 16 MB). No ids: nothing is sent.
    std::vector<Poco::MongoDB::Document::Ptr> findByIds(
        const std::string& database, const std::string& collection,
        const std::vector<Poco::MongoDB::ObjectId::Ptr>& ids, const FindOptions& options = {});

    // The documents of findByIds, each handed to visit as the BSON the cursor holds, valid only
    // during the call: for a caller that reads a field or two of many documents in place, with
    // no document built. Each id is given as its 12 bytes (Poco::InvalidArgumentException for
    // another length, before anything is sent). A throw from visit ends the find.
    void findByIdsEach(const std::string& database, const std::string& collection,
                       const std::vector<std::string>& ids,
                       const std::function<void(const BsonBytes&)>& visit,
                       const FindOptions& options = {});

    // The first matching document, or a null pointer.
    Poco::MongoDB::Document::Ptr findOne(const std::string& database, const std::string& collection,
                                         const Poco::MongoDB::Document& filter,
                                         const Poco::MongoDB::Document::Ptr& projection = {});

    // A document without "_id" gets a fresh ObjectId first.
    WriteResult insert(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document& document);
    // Inserts in order and stops at the first failing document. No documents: succeeds at once.
    WriteResult insert(const std::string& database, const std::string& collection,
                       const std::vector<Poco::MongoDB::Document::Ptr>& documents);

    // `update` is a replacement document or one of update operators ("$set", "$pull", ...).
    WriteResult update(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document& query, const Poco::MongoDB::Document& update,
                       int flags = UPDATE_DEFAULT);

    // Applies `update` (update operators) to the first document matching `query` and sets
    // `changed` to that document as it is afterwards, all in one command (findAndModify); null
    // when nothing matched. n is the number of documents changed (0 or 1); a write the server
    // refuses gives ok 0 with its text.
    WriteResult findAndModify(const std::string& database, const std::string& collection,
                              const Poco::MongoDB::Document& query,
                              const Poco::MongoDB::Document& update,
                              Poco::MongoDB::Document::Ptr& changed);

    // A query that is {_id: value} deletes one document at most in either scope (so that a
    // replica set's primary may retry it); other deletes of all matches are not retried.
    WriteResult remove(const std::string& database, const std::string& collection,
                       const Poco::MongoDB::Document& query,
                       DeleteScope scope = DeleteScope::AllMatches);

    // Sends the statements in order, as few insert, update and delete commands as the server
    // allows: one ordered command per run of statements of one kind, split where a command
    // would exceed the statements per write command or the BSON bytes per command that the
    // server announces (MongoDB's 100,000 and 16 MB); each command is one libmongoc bulk. A
    // statement that fails costs only itself: the next command starts after it, as a series
    // of single writes would go on. No statements: succeeds at once, nothing is sent. Never
    // throws for the server's answers or a lost connection (see BulkWriteResult::Failure);
    // throws Poco::DataFormatException for a document that cannot be encoded, before anything
    // is sent.
    BulkWriteResult bulkWrite(const std::string& database, const std::string& collection,
                              const std::vector<WriteStatement>& statements);

    // The names of the server's databases, in its order (listDatabases with nameOnly).
    std::vector<std::string> listDatabaseNames();
    // Every collection's name, all batches.
    std::vector<std::string> listCollectionNames(const std::string& database);
    // The server's databases, in its order, that considered accepts and that hold a collection
    // of the given name; the collections of a database not considered are never listed.
    std::vector<std::string> databasesHolding(
        const std::string& collection,
        const std::function<bool(const std::string& database)>& considered);
    // The listCollections entries, every batch of its cursor in order, as one reply:
    // {cursor: {id: 0, ns: "<database>.$cmd.listCollections", firstBatch: [...]}, ok: 1}. Throws
    // ServerException for ok 0, ConnectionException for a reply that is no listing.
    Poco::MongoDB::Document::Ptr listCollections(const std::string& database);

    // Makes the indexes the collection lacks (and the collection, when missing) with one
    // createIndexes command, under their default names and with the client's write concern; an
    // index it has with the same key, name and options stays as it is, so a repeat changes
    // nothing. No indexes: nothing is sent. The command is bounded by maxTimeMS
    // (indexTimeLimitMs). Throws ServerException when the server refuses one (then none is
    // made), such as an index of the same key under another name or with other options, or
    // when the time limit ran out (code 50); ConnectionException when the connection fails.
    void createIndexes(const std::string& database, const std::string& collection,
                       const std::vector<IndexSpec>& indexes);
    // The maxTimeMS of createIndexes: a quarter of the URI's socket time-out, at most 10 s.
    Poco::Int32 indexTimeLimitMs() const;

    // Drops the database with the client's write concern and returns the reply; sends it once
    // more after a retryable error (a primary stepping down, a lost connection). Throws
    // ServerException for ok 0; a drop that fails is logged with its reason.
    Poco::MongoDB::Document::Ptr dropDatabase(const std::string& database);

    // True when the reply's "ok" (double, int32, int64 or bool) is 1.
    static bool isOk(const Poco::MongoDB::Document& reply);

private:
    std::string address_;
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
};

}  // namespace Mongo
