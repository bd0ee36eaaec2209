/*
 * Runs MongoDB commands against one address through a pooled libmongoc client and hands the
 * answers back as Poco documents. Requests are encoded by toBson or built in place and go out
 * through command() or a driver cursor; fromBson decodes what returns. A reply that reports a
 * failure becomes a WriteResult for the write methods and a ServerException for callers of
 * checkedCommand, while a missing reply throws. bulkWrite instead records a lost connection among
 * its failures. MongoClients made on one thread for one pool share a client through thread-local
 * leases, so each must be destroyed on the thread that made it.
 */
#include "mongo/MongoClient.h"

#include <Poco/Format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "mongo/BsonCodec.h"
#include "mongo/ClientPool.h"
#include "mongo/ReplyFields.h"

namespace Mongo
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Document;
using Poco::MongoDB::ObjectId;

namespace
{

// The batch size of a find that wants every document at once: the server then fills its reply
// up to its 16 MB, so a result that fits takes no getMore.
constexpr Poco::Int64 kWholeBatch = 1000000;

// Owns a bson_t (heap or stack) and destroys it at the end of the scope.
class BsonPtr
{
public:
    // Takes over the bson_t. Null is accepted, so a failed libbson constructor can be wrapped
    // first and tested afterwards, as toBson does.
    explicit BsonPtr(bson_t* bson) : bson_(bson) {}
    // The source is emptied so that one owner remains; otherwise both destructors would destroy
    // the same bson_t.
    BsonPtr(BsonPtr&& other) noexcept : bson_(other.bson_) { other.bson_ = nullptr; }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    BsonPtr& operator=(BsonPtr&&) = delete;
    // bson_destroy suits both origins: for a bson_t on the stack it releases the buffer the struct
    // may have grown, for one from the heap the struct as well.
    ~BsonPtr()
    {
        if (bson_ != nullptr)
            bson_destroy(bson_);
    }

    bson_t* get() const { return bson_; }
    bson_t& operator*() const { return *bson_; }
    explicit operator bool() const { return bson_ != nullptr; }

private:
    bson_t* bson_;
};

// Goes through the encoded bytes. bson_new_from_data copies them, so the local string may end
// here, and it returns null when the length stored in the bytes disagrees with their size.
BsonPtr toBson(const Document& document)
{
    const std::string bytes = BsonCodec::encode(document);
    BsonPtr bson(bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!bson)
        throw Poco::DataFormatException("document could not be converted to BSON");
    return bson;
}

// Decodes straight from the bson_t's own buffer, so the argument has to stay alive until this
// returns.
Document::Ptr fromBson(const bson_t& bson)
{
    return BsonCodec::decode(bson_get_data(&bson), bson.len);
}

// Server errors carry the server's text and code; everything else is the transport's.
[[noreturn]] void throwError(const bson_error_t& error)
{
    const std::string message(error.message);
    const int code = static_cast<int>(error.code);
    if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN)
        throw ServerException(message, code);
    throw ConnectionException(message, code);
}

// Returns the server's reply even when it reports a failure: libmongoc then gives false, but an
// {ok: 0} document still has its "ok" field and goes to the caller, who must examine it. An
// exception means that no such reply was received.
Document::Ptr command(mongoc_client_t* client, const std::string& database, const bson_t& command)
{
    bson_t reply;
    bson_error_t error;
    const bool sent =
        mongoc_client_command_simple(client, database.c_str(), &command, nullptr, &reply, &error);
    // libmongoc initialises the reply on failure too, so it is owned from here on, before the
    // throw below can leave the function.
    BsonPtr owned(&reply);
    // A reply with "ok" came from the server, whatever it says; without one nothing arrived.
    if (!sent && !bson_has_field(&reply, "ok"))
        throwError(error);
    return fromBson(reply);
}

// For requests whose callers have no WriteResult to carry a failure: a reply that is not ok turns
// into a ServerException with the server's code, and a placeholder text if the reply has no
// message.
Document::Ptr checkedCommand(mongoc_client_t* client, const std::string& database,
                             const Document& request)
{
    Document::Ptr reply = command(client, database, *toBson(request));
    if (!MongoClient::isOk(*reply))
    {
        const std::string message = ReplyFields::errorMessage(*reply);
        throw ServerException(message.empty() ? "command failed" : message,
                              ReplyFields::errorCode(*reply));
    }
    return reply;
}

// Encodes the document first and then copies it into `into`, which must not have an array or
// subdocument open at that moment. The -1 lets libbson measure the name.
void appendDocument(bson_t& into, const char* name, const Document& document)
{
    BsonPtr bson = toBson(document);
    bson_append_document(&into, name, -1, bson.get());
}

// Sends {<verb>: collection, <listName>: [<entries>], ordered: true}, the shape of insert,
// update and delete, and returns the reply.
template <typename AppendEntries>
Document::Ptr sendWrite(mongoc_client_t* client, const std::string& database, const char* verb,
                        const std::string& collection, const char* listName,
                        AppendEntries appendEntries)
{
    // The request is owned before the entries are appended, so its buffer is released when the
    // callback throws.
    bson_t request = BSON_INITIALIZER;
    BsonPtr owned(&request);
    // The verb has to be the first field, because the server takes a command's name from its first
    // key.
    bson_append_utf8(&request, verb, -1, collection.c_str(), static_cast<int>(collection.size()));
    bson_t entries;
    bson_append_array_begin(&request, listName, -1, &entries);
    // The callback gets the open array and must key its entries "0", "1" and so on. Until the
    // array is closed, the request itself may not be appended to.
    appendEntries(entries);
    bson_append_array_end(&request, &entries);
    // Ordered means that the server stops at the first statement that fails; takeReply relies on
    // this to know where to resume.
    bson_append_bool(&request, "ordered", -1, true);
    return command(client, database, request);
}

// The path of the single writes: the server's refusal comes back inside the WriteResult, and only
// a missing reply or a failed conversion throws.
template <typename AppendEntries>
WriteResult writeCommand(mongoc_client_t* client, const std::string& database, const char* verb,
                         const std::string& collection, const char* listName,
                         AppendEntries appendEntries)
{
    return WriteResult::fromReply(
        *sendWrite(client, database, verb, collection, listName, appendEntries));
}

// What one write command may hold, as the server announces it (MongoDB's defaults when the
// announcement lacks a field).
struct CommandLimits
{
    std::size_t statements = 100000;
    // Of the statements together; the server allows a command 16 KB beyond its BSON limit for
    // the command's own fields.
    std::size_t bytes = 16 * 1024 * 1024;
};

// Reads a numeric field of any BSON number type. A field that is absent, not a number, zero or
// negative gives the fallback, so a limit can never become 0 or wrap round to a huge unsigned
// value.
std::size_t positiveField(const bson_t& document, const char* name, std::size_t fallback)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &document, name) || !BSON_ITER_HOLDS_NUMBER(&it))
        return fallback;
    const int64_t value = bson_iter_as_int64(&it);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

// Selects a server for writing (the `true`), since the limits must be those of the server that
// will take the commands. Throws when none can be selected.
CommandLimits writeLimits(mongoc_client_t* client)
{
    bson_error_t error;
    std::unique_ptr<mongoc_server_description_t, decltype(&mongoc_server_description_destroy)>
        server(mongoc_client_select_server(client, true, nullptr, &error),
               mongoc_server_description_destroy);
    if (!server)
        throwError(error);
    // The hello document belongs to the description, so both limits are read while `server` still
    // holds it.
    const bson_t& hello = *mongoc_server_description_hello_response(server.get());
    CommandLimits limits;
    limits.statements = positiveField(hello, "maxWriteBatchSize", limits.statements);
    limits.bytes = positiveField(hello, "maxBsonObjectSize", limits.bytes);
    return limits;
}

// The command of a kind of statement and the name of its list of statements.
struct CommandNames
{
    const char* verb;
    const char* list;
};

// Remove leaves the switch for the last return, so the function returns a value on every path
// without a default case.
CommandNames namesOf(WriteStatement::Kind kind)
{
    switch (kind)
    {
        case WriteStatement::Kind::Insert:
            return {"insert", "documents"};
        case WriteStatement::Kind::Update:
            return {"update", "updates"};
        case WriteStatement::Kind::Remove:
            break;
    }
    return {"delete", "deletes"};
}

// The entry of the command's list: the document itself, {q, u, upsert, multi} or {q, limit},
// as the single writes below send them.
std::string encodeStatement(const WriteStatement& statement)
{
    if (statement.kind == WriteStatement::Kind::Insert)
        return BsonCodec::encode(*statement.document);
    Document entry;
    entry.add("q", statement.query);
    if (statement.kind == WriteStatement::Kind::Update)
    {
        entry.add("u", statement.document);
        entry.add("upsert", (statement.flags & UPDATE_UPSERT) != 0);
        entry.add("multi", (statement.flags & UPDATE_MULTI) != 0);
    }
    else
    {
        entry.add("limit", statement.scope == DeleteScope::OneMatch ? 1 : 0);
    }
    return BsonCodec::encode(entry);
}

// The bytes an entry takes in the command's list: type, decimal index and its NUL, document.
std::size_t entrySize(std::size_t index, const std::string& entry)
{
    return 2 + std::to_string(index).size() + entry.size();
}

// The statements [first, end) of one command: as many of one kind from first as the limits
// allow, at least one.
std::size_t commandEnd(const std::vector<WriteStatement>& statements,
                       const std::vector<std::string>& entries, std::size_t first,
                       const CommandLimits& limits)
{
    std::size_t end = first;
    std::size_t bytes = 0;
    while (end < statements.size() && statements[end].kind == statements[first].kind &&
           end - first < limits.statements)
    {
        // With a limit of 100 bytes and entries of 60 and 50, the first counts 63 and the second
        // 53; 116 is too much, so the command ends after the first. A sum equal to the limit still
        // fits.
        bytes += entrySize(end - first, entries[end]);
        // The first statement is taken whatever its size. Without `end > first` an oversized one
        // would give an empty range and bulkWrite would never advance; this way the server gets to
        // judge it.
        if (end > first && bytes > limits.bytes)
            break;
        ++end;
    }
    return end;
}

// Sends the encoded statements [first, end), all of one kind, as one command.
Document::Ptr sendStatements(mongoc_client_t* client, const std::string& database,
                             const std::string& collection, WriteStatement::Kind kind,
                             const std::vector<std::string>& entries, std::size_t first,
                             std::size_t end)
{
    const CommandNames names = namesOf(kind);
    return sendWrite(
        client, database, names.verb, collection, names.list,
        [&](bson_t& list)
        {
            for (std::size_t i = first; i < end; ++i)
            {
                // bson_init_static is a view of the encoded string without a copy, so it needs no
                // destroy; the append then copies the bytes into the list.
                bson_t entry;
                if (!bson_init_static(&entry, reinterpret_cast<const uint8_t*>(entries[i].data()),
                                      entries[i].size()))
                    throw Poco::DataFormatException(
                        "write statement could not be converted to BSON");
                // Keys restart at 0 in each command, so the indexes in the reply count from
                // `first`; takeReply adds it back.
                bson_append_document(&list, std::to_string(i - first).c_str(), -1, &entry);
            }
        });
}

// The documents of the array `name` of a reply, in order.
std::vector<Document::Ptr> documentsOf(const Document& reply, const std::string& name)
{
    std::vector<Document::Ptr> documents;
    Array::Ptr array = reply.get<Array::Ptr>(name, nullptr);
    if (!array)
        return documents;
    std::vector<std::string> names;
    array->elementNames(names);
    for (const std::string& entry : names)
    {
        // The cast selects Document's lookup by element name, which is what elementNames
        // delivered.
        if (auto document = static_cast<const Document&>(*array).get<Document::Ptr>(entry, nullptr))
            documents.push_back(document);
    }
    return documents;
}

// Takes the reply of the command that sent the statements [first, end) into result; returns
// where the next command starts.
std::size_t takeReply(const Document& reply, WriteStatement::Kind kind, std::size_t first,
                      std::size_t end, BulkWriteResult& result)
{
    const WriteResult answer = WriteResult::fromReply(reply);
    // The reply's index is relative to its command: index 3 in a command that began at statement
    // 100 is statement 103 of the caller's list.
    for (const auto& entry : documentsOf(reply, "upserted"))
        result.upsertedStatements.push_back(
            first + static_cast<std::size_t>(ReplyFields::integer(*entry, "index", 0)));
    // The counts are added before the failures are looked at, because an ordered command that
    // stopped halfway has still applied the statements ahead of the failing one.
    switch (kind)
    {
        case WriteStatement::Kind::Insert:
            result.inserted += answer.n;
            break;
        case WriteStatement::Kind::Update:
            result.matched += answer.matched;
            result.modified += answer.modified;
            result.upserted += answer.upserted;
            break;
        case WriteStatement::Kind::Remove:
            result.removed += answer.n;
            break;
    }
    // Neither of these failures points at a single statement, so the whole range is recorded as
    // one failure and the work goes on with the next command.
    if (!answer.ok || answer.hasWriteConcernError)
    {
        result.failures.push_back({first, end - first, answer.errorMessage, answer.errorCode});
        return end;
    }
    if (!answer.hasWriteError)
        return end;
    // An ordered command stops at its first error, so the first entry is the one that matters.
    const auto errors = documentsOf(reply, "writeErrors");
    const std::size_t failed =
        first + static_cast<std::size_t>(ReplyFields::integer(*errors.front(), "index", 0));
    result.failures.push_back(
        {std::min(failed, end - 1), 1, answer.errorMessage, answer.errorCode});
    // Resumes just behind the failed statement, as the server did not try the rest. For the range
    // [100, 200) and index 5, statement 105 is recorded and the next command starts at 106. The
    // min keeps the result within the command, at most `end`.
    return std::min(failed, end - 1) + 1;
}

std::string withoutCredentials(const std::string& uri)
{
    const std::size_t scheme = uri.find("://");
    const std::size_t at = uri.find('@');
    const std::size_t slash = uri.find('/', scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos || at > slash)
        return uri;
    return uri.substr(0, scheme + 3) + uri.substr(at + 1);
}

// The text for error messages. A URI carries its own hosts, so the port is added only to a plain
// host.
std::string addressText(const std::string& host, unsigned int port)
{
    if (ClientPool::isUri(host))
        return withoutCredentials(host);
    return Poco::format("%s:%u", host, port);
}

// Reads the "name" of each document in the list; a document without one contributes an empty
// string.
std::vector<std::string> namesOf(const Array& list)
{
    std::vector<std::string> entryNames;
    list.elementNames(entryNames);
    std::vector<std::string> names;
    for (const std::string& entry : entryNames)
    {
        Document::Ptr item = static_cast<const Document&>(list).get<Document::Ptr>(entry, nullptr);
        if (item)
            names.push_back(item->get<std::string>("name", ""));
    }
    return names;
}

}  // namespace

namespace
{

// A client a thread has taken from a pool, and how many of its MongoClients share it.
struct Lease
{
    mongoc_client_pool_t* pool;
    mongoc_client_t* client;
    // At least 1 while the lease is in the list; the destructor that brings it to 0 removes the
    // lease.
    int holders;
};

// The leases of this thread (a thread holds few: one per address it talks to).
thread_local std::vector<Lease> threadLeases;

}  // namespace

// Looks for a lease of the same pool before taking a client. A second client for a thread that
// already holds one could block for good: with a pool of one client, the pop would wait for a
// client that this very thread keeps. Leases are per thread because a mongoc_client_t may not be
// used by two threads at once.
MongoClient::MongoClient(const std::string& host, unsigned int port)
    : address_(addressText(host, port)), pool_(ClientPool::forAddress(host, port)), client_(nullptr)
{
    for (Lease& lease : threadLeases)
    {
        if (lease.pool == pool_)
        {
            ++lease.holders;
            client_ = lease.client;
            return;
        }
    }
    client_ = mongoc_client_pool_pop(pool_);
    if (client_ == nullptr)
        throw ConnectionException(Poco::format("no MongoDB client for %s", address_));
    // Recorded after the null check, so a failed pop leaves no lease behind.
    threadLeases.push_back({pool_, client_, 1});
}

// The decrement runs only for a lease that was found. With two MongoClients on one lease, the
// first destructor takes holders from 2 to 1 and returns; the second gives the client back to the
// pool.
MongoClient::~MongoClient()
{
    const auto lease = std::find_if(threadLeases.begin(), threadLeases.end(),
                                    [this](const Lease& l) { return l.client == client_; });
    if (lease == threadLeases.end() || --lease->holders > 0)
        return;
    // The erase invalidates the iterator, so the push uses this object's own pointers.
    threadLeases.erase(lease);
    mongoc_client_pool_push(pool_, client_);
}

// Returns normally only if a server answers. Selecting for reading (the `false`) accepts a
// secondary too, so success does not promise that writes are possible.
void MongoClient::requireServer()
{
    bson_error_t error;
    mongoc_server_description_t* server =
        mongoc_client_select_server(client_, false, nullptr, &error);
    if (server == nullptr)
        throwError(error);
    // A direct connection selects its one server also while the monitoring has not reached it
    // (type "Unknown"): then a ping tells.
    const bool known = std::string(mongoc_server_description_type(server)) != "Unknown";
    // The type was compared beforehand, as its text belongs to the description; freeing it here
    // also precedes the ping, which may throw.
    mongoc_server_description_destroy(server);
    if (!known)
        checkedCommand(client_, "admin", Document().add("ping", 1));
}

// Does not check the reply: a command that the server refuses comes back as a document, to be
// tested with isOk.
Document::Ptr MongoClient::runCommand(const std::string& database, const Document& request)
{
    return command(client_, database, *toBson(request));
}

// Reads the cursor to its end and returns all documents at once, so the whole result is held in
// memory. Options left at zero or null are not sent, which leaves the server's defaults.
std::vector<Document::Ptr> MongoClient::find(const std::string& database,
                                             const std::string& collection, const Document& filter,
                                             const FindOptions& options)
{
    bson_t opts = BSON_INITIALIZER;
    BsonPtr ownedOpts(&opts);
    if (options.projection)
        appendDocument(opts, "projection", *options.projection);
    if (options.sort)
        appendDocument(opts, "sort", *options.sort);
    if (options.skip > 0)
        bson_append_int64(&opts, "skip", -1, options.skip);
    if (options.limit > 0)
        bson_append_int64(&opts, "limit", -1, options.limit);
    // A batch size given by the caller wins. Otherwise the large one is asked for, except with
    // singleBatch, where the server closes the cursor after its first reply.
    if (options.batchSize > 0)
        bson_append_int64(&opts, "batchSize", -1, options.batchSize);
    else if (!options.singleBatch)
        bson_append_int64(&opts, "batchSize", -1, kWholeBatch);
    if (options.singleBatch)
        bson_append_bool(&opts, "singleBatch", -1, true);

    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> handle(
        mongoc_client_get_collection(client_, database.c_str(), collection.c_str()),
        mongoc_collection_destroy);
    BsonPtr query = toBson(filter);
    // Declared after the collection handle, so it is destroyed before it.
    std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
        mongoc_collection_find_with_opts(handle.get(), query.get(), &opts, nullptr),
        mongoc_cursor_destroy);

    std::vector<Document::Ptr> documents;
    const bson_t* next = nullptr;
    // `next` points into memory of the cursor that the following call may reuse, so each document
    // is decoded at once.
    while (mongoc_cursor_next(cursor.get(), &next))
        documents.push_back(fromBson(*next));
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end and on an error, so without this check a
    // broken read would pass for a shorter result. The documents read so far are dropped with the
    // exception.
    if (mongoc_cursor_error(cursor.get(), &error))
        throwError(error);
    return documents;
}

// Splits the ids over several finds: 250000 ids make three, of 100000, 100000 and 50000. The
// options go to each find, so a sort or limit holds within one group, not over the whole result.
// Documents do not follow the order of the ids, and ids without a document are simply absent. No
// ids means no request.
std::vector<Document::Ptr> MongoClient::findByIds(const std::string& database,
                                                  const std::string& collection,
                                                  const std::vector<ObjectId::Ptr>& ids,
                                                  const FindOptions& options)
{
    // Keeps the filter well below the server's 16 MB: an id takes at most 1 + 5 + 1 + 12 = 19
    // bytes (type, index of up to five digits, NUL, id), so a full group is about 1.9 MB.
    constexpr std::size_t idsPerFind = 100000;
    std::vector<Document::Ptr> documents;
    for (std::size_t first = 0; first < ids.size(); first += idsPerFind)
    {
        const std::size_t end = std::min(ids.size(), first + idsPerFind);
        Array::Ptr in = new Array;
        for (std::size_t i = first; i < end; ++i)
            in->add(std::to_string(i - first), ids[i]);
        Document filter;
        filter.addNewDocument("_id").add("$in", in);
        for (const auto& document : find(database, collection, filter, options))
            documents.push_back(document);
    }
    return documents;
}

// A null pointer means that nothing matched; a failure throws. The single batch of at most one
// document leaves no cursor open on the server.
Document::Ptr MongoClient::findOne(const std::string& database, const std::string& collection,
                                   const Document& filter, const Document::Ptr& projection)
{
    FindOptions options;
    options.projection = projection;
    options.limit = 1;
    options.singleBatch = true;
    std::vector<Document::Ptr> documents = find(database, collection, filter, options);
    return documents.empty() ? Document::Ptr() : documents.front();
}

WriteResult MongoClient::insert(const std::string& database, const std::string& collection,
                                const Document& document)
{
    return writeCommand(client_, database, "insert", collection, "documents",
                        [&](bson_t& entries) { appendDocument(entries, "0", document); });
}

// Sends the whole list as one command without splitting it, so it must fit the server's limits;
// bulkWrite is the method that divides.
WriteResult MongoClient::insert(const std::string& database, const std::string& collection,
                                const std::vector<Document::Ptr>& documents)
{
    if (documents.empty())
    {
        WriteResult nothing;  // the server refuses an empty batch; inserting nothing succeeds
        nothing.ok = true;
        return nothing;
    }
    return writeCommand(client_, database, "insert", collection, "documents",
                        [&](bson_t& entries)
                        {
                            for (std::size_t i = 0; i < documents.size(); ++i)
                                appendDocument(entries, std::to_string(i).c_str(), *documents[i]);
                        });
}

WriteResult MongoClient::update(const std::string& database, const std::string& collection,
                                const Document& query, const Document& change, int flags)
{
    return writeCommand(client_, database, "update", collection, "updates",
                        [&](bson_t& entries)
                        {
                            // The entry is written directly into the array's buffer. It must be
                            // closed before the array is, since closing is what fixes its length
                            // in the parent.
                            bson_t entry;
                            bson_append_document_begin(&entries, "0", -1, &entry);
                            appendDocument(entry, "q", query);
                            appendDocument(entry, "u", change);
                            bson_append_bool(&entry, "upsert", -1, (flags & UPDATE_UPSERT) != 0);
                            bson_append_bool(&entry, "multi", -1, (flags & UPDATE_MULTI) != 0);
                            bson_append_document_end(&entries, &entry);
                        });
}

// Asks for the document as it is after the update. `changed` is overwritten in every case where a
// reply arrives, and is null when nothing matched.
WriteResult MongoClient::findAndModify(const std::string& database, const std::string& collection,
                                       const Document& query, const Document& update,
                                       Document::Ptr& changed)
{
    bson_t request = BSON_INITIALIZER;
    BsonPtr owned(&request);
    bson_append_utf8(&request, "findAndModify", -1, collection.c_str(),
                     static_cast<int>(collection.size()));
    appendDocument(request, "query", query);
    appendDocument(request, "update", update);
    bson_append_bool(&request, "new", -1, true);
    const Document::Ptr reply = command(client_, database, request);
    WriteResult result = WriteResult::fromReply(*reply);
    // This command reports its count inside lastErrorObject, not at the top level, so n and
    // matched are taken from there when it is present.
    if (auto last = reply->get<Document::Ptr>("lastErrorObject", nullptr))
        result.n = result.matched = ReplyFields::integer(*last, "n", 0);
    changed = reply->get<Document::Ptr>("value", nullptr);
    return result;
}

WriteResult MongoClient::remove(const std::string& database, const std::string& collection,
                                const Document& query, DeleteScope scope)
{
    return writeCommand(client_, database, "delete", collection, "deletes",
                        [&](bson_t& entries)
                        {
                            bson_t entry;
                            bson_append_document_begin(&entries, "0", -1, &entry);
                            appendDocument(entry, "q", query);
                            // The server requires a limit with each delete and knows two values: 1
                            // for the first match, 0 for all.
                            bson_append_int32(&entry, "limit", -1,
                                              scope == DeleteScope::OneMatch ? 1 : 0);
                            bson_append_document_end(&entries, &entry);
                        });
}

// The three makers set just the members that encodeStatement reads for their kind. Nothing is
// encoded until bulkWrite runs.
WriteStatement WriteStatement::insert(const Document::Ptr& document)
{
    WriteStatement statement;
    statement.kind = Kind::Insert;
    statement.document = document;
    return statement;
}

WriteStatement WriteStatement::update(const Document::Ptr& query, const Document::Ptr& change,
                                      int flags)
{
    WriteStatement statement;
    statement.kind = Kind::Update;
    statement.query = query;
    statement.document = change;
    statement.flags = flags;
    return statement;
}

WriteStatement WriteStatement::remove(const Document::Ptr& query, DeleteScope scope)
{
    WriteStatement statement;
    statement.kind = Kind::Remove;
    statement.query = query;
    statement.scope = scope;
    return statement;
}

// Sends the statements in order, going on after failed ones. Server refusals and lost connections
// end up in the result's failures, not in an exception.
BulkWriteResult MongoClient::bulkWrite(const std::string& database, const std::string& collection,
                                       const std::vector<WriteStatement>& statements)
{
    BulkWriteResult result;
    std::vector<std::string> entries;
    entries.reserve(statements.size());
    // Everything is encoded before the first command goes out, so a document that cannot be
    // encoded throws while the database is still untouched.
    for (const WriteStatement& statement : statements)
        entries.push_back(encodeStatement(statement));
    std::size_t next = 0;
    try
    {
        // An empty list does not ask for limits, and so talks to no server.
        const CommandLimits limits = statements.empty() ? CommandLimits() : writeLimits(client_);
        while (next < statements.size())
        {
            const std::size_t end = commandEnd(statements, entries, next, limits);
            const WriteStatement::Kind kind = statements[next].kind;
            // Counted before sending, so a command whose reply is lost is included.
            ++result.commands;
            Document::Ptr reply =
                sendStatements(client_, database, collection, kind, entries, next, end);
            next = takeReply(*reply, kind, next, end, result);
        }
    }
    catch (const ConnectionException& e)
    {
        // `next` moves only once a reply was taken, so this covers the interrupted command and all
        // that follows. If five statements were given and the first command settled two, the entry
        // starts at 2 and spans 3. Statements of the interrupted command may have been applied
        // nevertheless.
        result.failures.push_back(
            {next, statements.size() - next, e.displayText(), e.code(), true});
    }
    return result;
}

// nameOnly spares the server from working out the size of each database.
std::vector<std::string> MongoClient::listDatabaseNames()
{
    Document request;
    request.add("listDatabases", 1).add("nameOnly", true);
    Document::Ptr reply = checkedCommand(client_, "admin", request);
    Array::Ptr databases = reply->get<Array::Ptr>("databases", nullptr);
    return databases ? namesOf(*databases) : std::vector<std::string>();
}

std::vector<std::string> MongoClient::listCollectionNames(const std::string& database)
{
    std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)> handle(
        mongoc_client_get_database(client_, database.c_str()), mongoc_database_destroy);
    bson_error_t error;
    // The driver follows the cursor itself, so the list is complete however many batches it takes.
    // Null signals an error; an empty database gives a list holding just its terminator.
    char** list = mongoc_database_get_collection_names_with_opts(handle.get(), nullptr, &error);
    if (list == nullptr)
        throwError(error);
    std::vector<std::string> names;
    for (char** name = list; *name != nullptr; ++name)
        names.emplace_back(*name);
    // Frees the strings and the array together, which is possible here because the names were
    // copied.
    bson_strfreev(list);
    return names;
}

// Returns the raw reply with the first batch inside its cursor field; listCollectionNames is the
// one that reads to the end.
Document::Ptr MongoClient::listCollections(const std::string& database)
{
    Document request;
    request.add("listCollections", 1);
    return checkedCommand(client_, database, request);
}

Document::Ptr MongoClient::dropDatabase(const std::string& database)
{
    Document request;
    request.add("dropDatabase", 1);
    return checkedCommand(client_, database, request);
}

bool MongoClient::isOk(const Document& reply)
{
    return ReplyFields::isOk(reply);
}

}  // namespace Mongo
