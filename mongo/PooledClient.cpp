#include "mongo/PooledClient.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "mongo/BsonCodec.h"
#include "mongo/BsonWriter.h"
#include "mongo/ClientPool.h"
#include "mongo/MajorityWrites.h"
#include "mongo/PrimaryReads.h"
#include "mongo/ReplyFields.h"
#include "mongo/UnconfirmedWrites.h"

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
    explicit BsonPtr(bson_t* bson) : bson_(bson) {}
    BsonPtr(BsonPtr&& other) noexcept : bson_(other.bson_) { other.bson_ = nullptr; }
    BsonPtr(const BsonPtr&) = delete;
    BsonPtr& operator=(const BsonPtr&) = delete;
    BsonPtr& operator=(BsonPtr&&) = delete;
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

BsonPtr toBson(const Document& document)
{
    const std::string bytes = BsonCodec::encode(document);
    BsonPtr bson(bson_new_from_data(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!bson)
        throw Poco::DataFormatException("document could not be converted to BSON");
    return bson;
}

Document::Ptr fromBson(const bson_t& bson)
{
    return BsonCodec::decode(bson_get_data(&bson), bson.len);
}

// A server that could not be reached: the driver's detail (hosts, addresses, time-outs) goes to
// the log, and the exception names the failure alone, so that no reply tells how the database
// is reached.
[[noreturn]] void throwUnreachable(const std::string& detail, int code)
{
    Poco::Logger::get("PooledClient").error(Poco::format("MongoDB connection failure: %s", detail));
    throw ConnectionException(code);
}

// Where a libmongoc error comes from.
enum class ErrorSource
{
    server,     // the server answered: a command refused, a write concern not met
    transport,  // no server could be reached, or the connection failed (authentication too)
    driver,     // the driver itself, before or after an exchange (a bad argument, broken BSON)
};

ErrorSource sourceOf(const bson_error_t& error)
{
    switch (error.domain)
    {
        case MONGOC_ERROR_SERVER:
        case MONGOC_ERROR_WRITE_CONCERN:
            return ErrorSource::server;
        case MONGOC_ERROR_STREAM:
        case MONGOC_ERROR_SERVER_SELECTION:
        case MONGOC_ERROR_PROTOCOL:
        case MONGOC_ERROR_CLIENT:
        case MONGOC_ERROR_SASL:
        case MONGOC_ERROR_SCRAM:
            return ErrorSource::transport;
        default:
            return ErrorSource::driver;
    }
}

// Server errors carry the server's text and code; the transport's and the driver's, which
// mean that no reply was had, throw ConnectionException.
[[noreturn]] void throwError(const bson_error_t& error)
{
    const std::string message(error.message);
    const int code = static_cast<int>(error.code);
    if (sourceOf(error) == ErrorSource::server)
        throw ServerException(message, code);
    throwUnreachable(message, code);
}

Document::Ptr command(mongoc_client_t* client, const std::string& database, const bson_t& command)
{
    bson_t reply;
    bson_error_t error;
    const bool sent =
        mongoc_client_command_simple(client, database.c_str(), &command, nullptr, &reply, &error);
    BsonPtr owned(&reply);
    // A reply with "ok" came from the server, whatever it says; without one nothing arrived.
    if (!sent && !bson_has_field(&reply, "ok"))
        throwError(error);
    return fromBson(reply);
}

[[noreturn]] void throwRefusal(const Document& reply)
{
    const std::string message = ReplyFields::errorMessage(reply);
    throw ServerException(message.empty() ? "command failed" : message,
                          ReplyFields::errorCode(reply));
}

Document::Ptr checkedCommand(mongoc_client_t* client, const std::string& database,
                             const Document& request)
{
    Document::Ptr reply = command(client, database, *toBson(request));
    if (!PooledClient::isOk(*reply))
        throwRefusal(*reply);
    return reply;
}

void appendDocument(bson_t& into, const char* name, const Document& document)
{
    BsonPtr bson = toBson(document);
    bson_append_document(&into, name, -1, bson.get());
}

using ReadPrefsHandle = std::unique_ptr<mongoc_read_prefs_t, decltype(&mongoc_read_prefs_destroy)>;

// The primary inside a PrimaryReads scope; otherwise null, which leaves the URI's preference.
ReadPrefsHandle threadReadPrefs()
{
    return ReadPrefsHandle(
        PrimaryReads::active() ? mongoc_read_prefs_new(MONGOC_READ_PRIMARY) : nullptr,
        mongoc_read_prefs_destroy);
}

using CollectionHandle = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using DatabaseHandle = std::unique_ptr<mongoc_database_t, decltype(&mongoc_database_destroy)>;

// A collection handle inherits the client's read and write concern (those of the URI).
CollectionHandle collectionOf(mongoc_client_t* client, const std::string& database,
                              const std::string& collection)
{
    return CollectionHandle(
        mongoc_client_get_collection(client, database.c_str(), collection.c_str()),
        mongoc_collection_destroy);
}

DatabaseHandle databaseOf(mongoc_client_t* client, const std::string& database)
{
    return DatabaseHandle(mongoc_client_get_database(client, database.c_str()),
                          mongoc_database_destroy);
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

std::size_t positiveField(const bson_t& document, const char* name, std::size_t fallback)
{
    bson_iter_t it;
    if (!bson_iter_init_find(&it, &document, name) || !BSON_ITER_HOLDS_NUMBER(&it))
        return fallback;
    const int64_t value = bson_iter_as_int64(&it);
    return value > 0 ? static_cast<std::size_t>(value) : fallback;
}

using ServerDescription =
    std::unique_ptr<mongoc_server_description_t, decltype(&mongoc_server_description_destroy)>;

// The server the driver selects for writes, or for reads with prefs; throws when none answers.
ServerDescription selectServer(mongoc_client_t* client, bool forWrites,
                               const mongoc_read_prefs_t* prefs)
{
    bson_error_t error;
    ServerDescription server(mongoc_client_select_server(client, forWrites, prefs, &error),
                             mongoc_server_description_destroy);
    if (!server)
        throwError(error);
    return server;
}

CommandLimits writeLimits(mongoc_client_t* client)
{
    const ServerDescription server = selectServer(client, true, nullptr);
    const bson_t& hello = *mongoc_server_description_hello_response(server.get());
    CommandLimits limits;
    limits.statements = positiveField(hello, "maxWriteBatchSize", limits.statements);
    limits.bytes = positiveField(hello, "maxBsonObjectSize", limits.bytes);
    return limits;
}

// A statement as BSON: its query (none for an insert), the document or change encoded here
// when it was given as a document, and the bytes its entry takes in a command's list of
// statements. A document given encoded stays in its statement (see documentBytes).
struct EncodedStatement
{
    std::string query;
    std::string document;
    std::size_t entryBytes = 0;
};

// The bytes of a BSON element besides its value: type byte, name and the name's NUL.
constexpr std::size_t elementHead(std::size_t nameLength)
{
    return 1 + nameLength + 1;
}

// A document's own bytes: its length and its terminating NUL.
constexpr std::size_t documentFrame = 4 + 1;

// The inserted document or the change as BSON, without a copy of one given encoded.
const std::string& documentBytes(const WriteStatement& statement, const EncodedStatement& encoded)
{
    return statement.document ? encoded.document : statement.encodedDocument;
}

// The entry sizes are those of {q, u, upsert: bool, multi: bool} and {q, limit: int32}, as the
// write commands list their statements.
EncodedStatement encodeStatement(const WriteStatement& statement)
{
    EncodedStatement encoded;
    if (statement.document)
        encoded.document = BsonCodec::encode(*statement.document);
    const std::size_t documentSize = documentBytes(statement, encoded).size();
    switch (statement.kind)
    {
        case WriteStatement::Kind::Insert:
            encoded.entryBytes = documentSize;
            break;
        case WriteStatement::Kind::Update:
            encoded.query = BsonCodec::encode(*statement.query);
            encoded.entryBytes = documentFrame + elementHead(1) + encoded.query.size() +
                                 elementHead(1) + documentSize + elementHead(6) + 1 +
                                 elementHead(5) + 1;
            break;
        case WriteStatement::Kind::Remove:
            encoded.query = BsonCodec::encode(*statement.query);
            encoded.entryBytes =
                documentFrame + elementHead(1) + encoded.query.size() + elementHead(5) + 4;
            break;
    }
    return encoded;
}

std::vector<EncodedStatement> encodeAll(const std::vector<WriteStatement>& statements)
{
    std::vector<EncodedStatement> encoded;
    encoded.reserve(statements.size());
    for (const WriteStatement& statement : statements)
        encoded.push_back(encodeStatement(statement));
    return encoded;
}

// The bytes an entry takes in the command's list: type, decimal index and its NUL, document.
std::size_t entrySize(std::size_t index, const EncodedStatement& entry)
{
    return 2 + std::to_string(index).size() + entry.entryBytes;
}

// The statements [first, end) of one command: as many of one kind from first as the limits
// allow, at least one.
std::size_t commandEnd(const std::vector<WriteStatement>& statements,
                       const std::vector<EncodedStatement>& entries, std::size_t first,
                       const CommandLimits& limits)
{
    std::size_t end = first;
    std::size_t bytes = 0;
    while (end < statements.size() && statements[end].kind == statements[first].kind &&
           end - first < limits.statements)
    {
        bytes += entrySize(end - first, entries[end]);
        if (end > first && bytes > limits.bytes)
            break;
        ++end;
    }
    return end;
}

// A BSON view of encoded bytes, valid while they are.
bson_t staticBson(const std::string& bytes)
{
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
        throw Poco::DataFormatException("write statement could not be converted to BSON");
    return view;
}

// A change whose first key is an operator updates the document; any other replaces it.
bool isOperatorUpdate(const bson_t& change)
{
    bson_iter_t it;
    return bson_iter_init(&it, &change) && bson_iter_next(&it) && bson_iter_key(&it)[0] == '$';
}

// A query {_id: value} (no operator) matches one document at most: its delete is sent as a
// delete of one, which a replica set's primary can retry (a delete of many it cannot).
bool selectsOneId(const Document& query)
{
    std::vector<std::string> names;
    query.elementNames(names);
    return names.size() == 1 && names.front() == "_id" && !query.isType<Document::Ptr>("_id") &&
           !query.isType<Array::Ptr>("_id") &&
           !query.isType<Poco::MongoDB::RegularExpression::Ptr>("_id");
}

// The options of a bulk's statements, made once for all of them. The documents go as they
// stand: libmongoc checks none of their keys ("validate": false), as the server stores what it
// accepts.
class StatementOptions
{
public:
    StatementOptions()
    {
        for (bson_t* options : {&insert_, &update_, &upsert_})
            bson_append_bool(options, "validate", -1, false);
        bson_append_bool(&update_, "upsert", -1, false);
        bson_append_bool(&upsert_, "upsert", -1, true);
    }
    StatementOptions(const StatementOptions&) = delete;
    StatementOptions& operator=(const StatementOptions&) = delete;
    ~StatementOptions()
    {
        for (bson_t* options : {&insert_, &update_, &upsert_})
            bson_destroy(options);
    }

    const bson_t* insert() const { return &insert_; }
    const bson_t* update(int flags) const
    {
        return (flags & UPDATE_UPSERT) != 0 ? &upsert_ : &update_;
    }

private:
    bson_t insert_ = BSON_INITIALIZER;
    bson_t update_ = BSON_INITIALIZER;
    bson_t upsert_ = BSON_INITIALIZER;
};

// Adds one statement to a bulk.
void addStatement(mongoc_bulk_operation_t* bulk, const WriteStatement& statement,
                  const EncodedStatement& encoded, const StatementOptions& options)
{
    bson_error_t error;
    bool added = false;
    switch (statement.kind)
    {
        case WriteStatement::Kind::Insert:
        {
            const bson_t document = staticBson(documentBytes(statement, encoded));
            added =
                mongoc_bulk_operation_insert_with_opts(bulk, &document, options.insert(), &error);
            break;
        }
        case WriteStatement::Kind::Update:
        {
            const bson_t query = staticBson(encoded.query);
            const bson_t change = staticBson(documentBytes(statement, encoded));
            const bson_t* opts = options.update(statement.flags);
            if (!isOperatorUpdate(change))
                added = mongoc_bulk_operation_replace_one_with_opts(bulk, &query, &change, opts,
                                                                    &error);
            else if ((statement.flags & UPDATE_MULTI) != 0)
                added = mongoc_bulk_operation_update_many_with_opts(bulk, &query, &change, opts,
                                                                    &error);
            else
                added =
                    mongoc_bulk_operation_update_one_with_opts(bulk, &query, &change, opts, &error);
            break;
        }
        case WriteStatement::Kind::Remove:
        {
            const bson_t query = staticBson(encoded.query);
            added =
                statement.scope == DeleteScope::OneMatch || selectsOneId(*statement.query)
                    ? mongoc_bulk_operation_remove_one_with_opts(bulk, &query, nullptr, &error)
                    : mongoc_bulk_operation_remove_many_with_opts(bulk, &query, nullptr, &error);
            break;
        }
    }
    if (!added)
        throw Poco::DataFormatException("write statement refused", std::string(error.message));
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
        if (auto document = static_cast<const Document&>(*array).get<Document::Ptr>(entry, nullptr))
            documents.push_back(document);
    }
    return documents;
}

// What libmongoc made of one ordered bulk of statements: its reply (nInserted, nMatched,
// nModified, nRemoved, nUpserted, upserted, writeErrors, writeConcernErrors) and, for a bulk
// that failed as a whole, the error.
struct BulkOutcome
{
    Document::Ptr reply;
    std::vector<Document::Ptr> writeErrors;
    std::vector<Document::Ptr> concernErrors;
    bool failedAsAWhole = false;
    bson_error_t error{};
};

// Adds write concern majority to a write's options inside a MajorityWrites scope.
void appendThreadWriteConcern(bson_t& options)
{
    if (!MajorityWrites::active())
        return;
    bson_t concern;
    bson_append_document_begin(&options, "writeConcern", -1, &concern);
    bson_append_utf8(&concern, "w", -1, "majority", -1);
    bson_append_document_end(&options, &concern);
}

// Sends the statements [first, end) as one ordered bulk, with the client's write concern (or
// majority, inside a MajorityWrites scope);
// libmongoc retries it once after a retryable error where the server supports that (a
// replica set's primary). Logs and records a write concern error (UnconfirmedWrites).
BulkOutcome executeBulk(mongoc_client_t* client, const std::string& database,
                        const std::string& collection,
                        const std::vector<WriteStatement>& statements,
                        const std::vector<EncodedStatement>& encoded, std::size_t first,
                        std::size_t end)
{
    CollectionHandle handle = collectionOf(client, database, collection);
    bson_t options = BSON_INITIALIZER;
    BsonPtr ownedOptions(&options);
    bson_append_bool(&options, "ordered", -1, true);
    appendThreadWriteConcern(options);
    std::unique_ptr<mongoc_bulk_operation_t, decltype(&mongoc_bulk_operation_destroy)> bulk(
        mongoc_collection_create_bulk_operation_with_opts(handle.get(), &options),
        mongoc_bulk_operation_destroy);
    const StatementOptions statementOptions;
    for (std::size_t i = first; i < end; ++i)
        addStatement(bulk.get(), statements[i], encoded[i], statementOptions);

    BulkOutcome outcome;
    bson_t reply;
    const bool executed = mongoc_bulk_operation_execute(bulk.get(), &reply, &outcome.error) != 0;
    BsonPtr ownedReply(&reply);
    outcome.reply = fromBson(reply);
    outcome.writeErrors = documentsOf(*outcome.reply, "writeErrors");
    outcome.concernErrors = documentsOf(*outcome.reply, "writeConcernErrors");
    outcome.failedAsAWhole =
        !executed && outcome.writeErrors.empty() && outcome.concernErrors.empty();
    if (!outcome.concernErrors.empty())
        UnconfirmedWrites::record(database, collection,
                                  ReplyFields::errorMessage(*outcome.concernErrors.front()));
    return outcome;
}

// Throws ConnectionException for a bulk that failed as a whole in the transport (no server
// answered it, or the connection failed).
void throwIfConnectionFailed(const BulkOutcome& outcome)
{
    if (outcome.failedAsAWhole && sourceOf(outcome.error) == ErrorSource::transport)
        throwUnreachable(outcome.error.message, static_cast<int>(outcome.error.code));
}

// Sends statements as one bulk (see executeBulk); throws ConnectionException when the
// connection failed.
BulkOutcome executeAll(mongoc_client_t* client, const std::string& database,
                       const std::string& collection, const std::vector<WriteStatement>& statements)
{
    BulkOutcome outcome = executeBulk(client, database, collection, statements,
                                      encodeAll(statements), 0, statements.size());
    throwIfConnectionFailed(outcome);
    return outcome;
}

// A single write's outcome in the terms of the write commands' replies.
WriteResult resultOf(const BulkOutcome& outcome, WriteStatement::Kind kind)
{
    const Document& reply = *outcome.reply;
    WriteResult result;
    result.ok = !outcome.failedAsAWhole;
    switch (kind)
    {
        case WriteStatement::Kind::Insert:
            result.n = ReplyFields::integer(reply, "nInserted", 0);
            break;
        case WriteStatement::Kind::Update:
            result.upserted = ReplyFields::integer(reply, "nUpserted", 0);
            result.n = ReplyFields::integer(reply, "nMatched", 0) + result.upserted;
            result.modified = ReplyFields::integer(reply, "nModified", 0);
            break;
        case WriteStatement::Kind::Remove:
            result.n = ReplyFields::integer(reply, "nRemoved", 0);
            break;
    }
    result.matched = result.n - result.upserted;
    const auto upserted = documentsOf(reply, "upserted");
    if (!upserted.empty())
        result.upsertedId = upserted.front()->get("_id");
    result.hasWriteError = !outcome.writeErrors.empty();
    result.hasWriteConcernError = !outcome.concernErrors.empty();
    if (result.hasWriteError || result.hasWriteConcernError)
    {
        const Document& first =
            result.hasWriteError ? *outcome.writeErrors.front() : *outcome.concernErrors.front();
        result.errorMessage = ReplyFields::errorMessage(first);
        result.errorCode = ReplyFields::errorCode(first);
    }
    else if (outcome.failedAsAWhole)
    {
        result.errorMessage = outcome.error.message;
        result.errorCode = static_cast<int>(outcome.error.code);
    }
    return result;
}

WriteResult writeOnce(mongoc_client_t* client, const std::string& database,
                      const std::string& collection, const std::vector<WriteStatement>& statements)
{
    return resultOf(executeAll(client, database, collection, statements), statements.front().kind);
}

// Takes the outcome of the bulk of the statements [first, end), all of one kind, into result;
// returns where the next bulk starts. Throws ConnectionException when the connection failed.
std::size_t takeOutcome(const BulkOutcome& outcome, std::size_t first, std::size_t end,
                        BulkWriteResult& result)
{
    throwIfConnectionFailed(outcome);
    const Document& reply = *outcome.reply;
    result.inserted += ReplyFields::integer(reply, "nInserted", 0);
    result.matched += ReplyFields::integer(reply, "nMatched", 0);
    result.modified += ReplyFields::integer(reply, "nModified", 0);
    result.upserted += ReplyFields::integer(reply, "nUpserted", 0);
    result.removed += ReplyFields::integer(reply, "nRemoved", 0);
    for (const auto& entry : documentsOf(reply, "upserted"))
        result.upsertedStatements.push_back(
            first + static_cast<std::size_t>(ReplyFields::integer(*entry, "index", 0)));
    if (outcome.failedAsAWhole)
    {
        result.failures.push_back({first, end - first, std::string(outcome.error.message),
                                   static_cast<int>(outcome.error.code)});
        return end;
    }
    if (outcome.writeErrors.empty())
        return end;
    const Document& error = *outcome.writeErrors.front();
    const std::size_t failed = std::min(
        first + static_cast<std::size_t>(ReplyFields::integer(error, "index", 0)), end - 1);
    result.failures.push_back(
        {failed, 1, ReplyFields::errorMessage(error), ReplyFields::errorCode(error)});
    return failed + 1;
}

std::string addressText(const std::string& host, unsigned int port)
{
    if (ClientPool::isUri(host))
        return ClientPool::withoutCredentials(host);
    return Poco::format("%s:%u", host, port);
}

thread_local std::size_t threadBytesRead = 0;

// Hands visit each document of a cursor (of a find or a listing), to its end, and throws for
// the cursor's error. libmongoc retries the command that opened it once after a retryable error
// and follows the cursor on the server that answered.
template <class Visit>
void eachDocument(mongoc_cursor_t* opened, const Visit& visit)
{
    std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
        opened, mongoc_cursor_destroy);
    const bson_t* next = nullptr;
    while (mongoc_cursor_next(cursor.get(), &next))
    {
        threadBytesRead += next->len;
        visit(*next);
    }
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error))
        throwError(error);
}

// Runs the find of the BSON filter and hands visit each document as the cursor reaches it.
template <class Visit>
void walkQuery(mongoc_client_t* client, const std::string& database, const std::string& collection,
               const bson_t& query, const FindOptions& options, const Visit& visit)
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
    if (options.batchSize > 0)
        bson_append_int64(&opts, "batchSize", -1, options.batchSize);
    else if (!options.singleBatch)
        bson_append_int64(&opts, "batchSize", -1, kWholeBatch);
    if (options.singleBatch)
        bson_append_bool(&opts, "singleBatch", -1, true);

    CollectionHandle handle = collectionOf(client, database, collection);
    const ReadPrefsHandle readPrefs = threadReadPrefs();
    eachDocument(mongoc_collection_find_with_opts(handle.get(), &query, &opts, readPrefs.get()),
                 visit);
}

// Runs the find and hands visit each document as the cursor reaches it.
template <class Visit>
void walk(mongoc_client_t* client, const std::string& database, const std::string& collection,
          const Document& filter, const FindOptions& options, const Visit& visit)
{
    walkQuery(client, database, collection, *toBson(filter), options, visit);
}

// The ids one find of the ids' documents names at most: its filter stays far below a command's
// 16 MB.
constexpr std::size_t idsPerFind = 100000;

// A cursor's document as the bytes handed to a caller, valid while the cursor stays there.
BsonBytes bytesOf(const bson_t& document)
{
    return BsonBytes{bson_get_data(&document), document.len};
}

// {_id: {$in: [the ids from first to end, each given as its 12 bytes]}}.
std::string idsFilter(const std::vector<std::string>& ids, std::size_t first, std::size_t end)
{
    // Written by the thousand ids: straight into one buffer, instead of a bson_t grown by
    // reallocation for each.
    std::string filter;
    BsonWriter writer(filter);
    writer.beginDocument("_id");
    writer.beginArray("$in");
    for (std::size_t i = first; i < end; ++i)
    {
        char name[16];
        const auto written = std::to_chars(name, name + sizeof name, i - first);
        writer.objectId(std::string_view(name, static_cast<std::size_t>(written.ptr - name)),
                        ids[i]);
    }
    writer.end();
    writer.end();
    writer.finish();
    return filter;
}

// The name of a listing's entry.
std::string nameOf(const bson_t& entry)
{
    bson_iter_t it;
    return bson_iter_init_find(&it, &entry, "name") && BSON_ITER_HOLDS_UTF8(&it)
               ? std::string(bson_iter_utf8(&it, nullptr))
               : std::string();
}

// libmongoc sends the listings to the primary; where the URI lets another member serve reads
// (and no PrimaryReads scope wants the primary), the listing names a server chosen by the URI's
// read preference instead.
void appendReadServer(mongoc_client_t* client, bson_t& opts)
{
    const mongoc_read_prefs_t* prefs = mongoc_client_get_read_prefs(client);
    if (PrimaryReads::active() || mongoc_read_prefs_get_mode(prefs) == MONGOC_READ_PRIMARY)
        return;
    const ServerDescription server = selectServer(client, false, prefs);
    bson_append_int32(&opts, "serverId", -1,
                      static_cast<int32_t>(mongoc_server_description_id(server.get())));
}

// Drops the database with the client's write concern, as libmongoc adds it to a command that
// writes; throws for ok 0 or no reply.
Document::Ptr dropOnce(mongoc_client_t* client, const std::string& database)
{
    DatabaseHandle handle = databaseOf(client, database);
    BsonPtr request = toBson(Document().add("dropDatabase", 1));
    bson_t options = BSON_INITIALIZER;
    BsonPtr ownedOptions(&options);
    appendThreadWriteConcern(options);
    bson_t reply;
    bson_error_t error;
    mongoc_database_write_command_with_opts(handle.get(), request.get(), &options, &reply, &error);
    BsonPtr ownedReply(&reply);
    if (!bson_has_field(&reply, "ok"))
        throwError(error);
    Document::Ptr answer = fromBson(reply);
    if (!PooledClient::isOk(*answer))
        throwRefusal(*answer);
    if (auto concern = answer->get<Document::Ptr>("writeConcernError", nullptr))
        UnconfirmedWrites::record(database, "", ReplyFields::errorMessage(*concern));
    return answer;
}

// The server's codes after which MongoDB lets a write be sent again (its retryable write
// errors: a primary stepping down or shutting down, a network error).
bool isRetryableCode(int code)
{
    static const int codes[] = {6, 7, 89, 91, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436};
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// A drop that failed in the transport, or that the server refused with a retryable code.
bool isRetryable(const Poco::Exception& e)
{
    return dynamic_cast<const ConnectionException*>(&e) != nullptr ||
           (dynamic_cast<const ServerException*>(&e) != nullptr && isRetryableCode(e.code()));
}

// Logs a drop that failed, with the server's or the transport's reason.
void logDropFailure(const Poco::Exception& e, const std::string& database)
{
    Poco::Logger::get("PooledClient")
        .error(Poco::format("Dropping '%s' failed: %s", database, e.displayText()));
}

}  // namespace

namespace
{

// A client a thread has taken from a pool, and how many of its PooledClients share it.
struct HeldClient
{
    mongoc_client_pool_t* pool;
    mongoc_client_t* client;
    int holders;
};

// The clients this thread holds (a thread holds few: one per address it talks to).
thread_local std::vector<HeldClient> threadClients;

}  // namespace

PooledClient::PooledClient(const std::string& host, unsigned int port)
    : PooledClient(host, port, ClientPool::Purpose::work)
{
}

PooledClient::PooledClient(const std::string& host, unsigned int port, ClientPool::Purpose purpose)
    : address_(addressText(host, port)),
      pool_(ClientPool::forAddress(host, port, purpose)),
      client_(nullptr)
{
    for (HeldClient& held : threadClients)
    {
        if (held.pool == pool_)
        {
            ++held.holders;
            client_ = held.client;
            return;
        }
    }
    client_ = ClientPool::pop(pool_);
    if (client_ == nullptr)
        throwUnreachable(Poco::format("no client of the pool for %s", address_), 0);
    threadClients.push_back({pool_, client_, 1});
}

PooledClient::~PooledClient()
{
    const auto held = std::find_if(threadClients.begin(), threadClients.end(),
                                   [this](const HeldClient& h) { return h.client == client_; });
    if (held == threadClients.end() || --held->holders > 0)
        return;
    threadClients.erase(held);
    mongoc_client_pool_push(pool_, client_);
}

std::size_t PooledClient::bytesReadOnThisThread()
{
    return threadBytesRead;
}

void PooledClient::requireServer()
{
    bson_error_t error;
    // A server for this thread's reads, as the URI prefers them: no primary is demanded of a
    // caller that may only read.
    const ReadPrefsHandle primary = threadReadPrefs();
    const mongoc_read_prefs_t* prefs =
        primary ? primary.get() : mongoc_client_get_read_prefs(client_);
    mongoc_server_description_t* server =
        mongoc_client_select_server(client_, false, prefs, &error);
    if (server == nullptr)
        throwError(error);
    // A direct connection selects its one server also while the monitoring has not reached it
    // (type "Unknown"): then a ping tells.
    const bool known = std::string(mongoc_server_description_type(server)) != "Unknown";
    mongoc_server_description_destroy(server);
    if (!known)
        checkedCommand(client_, "admin", Document().add("ping", 1));
}

Document::Ptr PooledClient::runCommand(const std::string& database, const Document& request)
{
    return command(client_, database, *toBson(request));
}

std::vector<Document::Ptr> PooledClient::find(const std::string& database,
                                              const std::string& collection, const Document& filter,
                                              const FindOptions& options)
{
    std::vector<Document::Ptr> documents;
    walk(client_, database, collection, filter, options,
         [&documents](const bson_t& next) { documents.push_back(fromBson(next)); });
    return documents;
}

void PooledClient::findEach(const std::string& database, const std::string& collection,
                            const Document& filter,
                            const std::function<void(const Document::Ptr&)>& visit,
                            const FindOptions& options)
{
    walk(client_, database, collection, filter, options,
         [&visit](const bson_t& next) { visit(fromBson(next)); });
}

void PooledClient::findBsonEach(const std::string& database, const std::string& collection,
                                const Document& filter,
                                const std::function<void(const BsonBytes&)>& visit,
                                const FindOptions& options)
{
    walk(client_, database, collection, filter, options,
         [&visit](const bson_t& next) { visit(bytesOf(next)); });
}

std::vector<Document::Ptr> PooledClient::findByIds(const std::string& database,
                                                   const std::string& collection,
                                                   const std::vector<ObjectId::Ptr>& ids,
                                                   const FindOptions& options)
{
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

void PooledClient::findByIdsEach(const std::string& database, const std::string& collection,
                                 const std::vector<std::string>& ids,
                                 const std::function<void(const BsonBytes&)>& visit,
                                 const FindOptions& options)
{
    for (const auto& id : ids)
    {
        if (id.size() != 12)
            throw Poco::InvalidArgumentException("an object id is 12 bytes");
    }
    for (std::size_t first = 0; first < ids.size(); first += idsPerFind)
    {
        const std::string filter = idsFilter(ids, first, std::min(ids.size(), first + idsPerFind));
        walkQuery(client_, database, collection, staticBson(filter), options,
                  [&](const bson_t& next) { visit(bytesOf(next)); });
    }
}

Document::Ptr PooledClient::findOne(const std::string& database, const std::string& collection,
                                    const Document& filter, const Document::Ptr& projection)
{
    FindOptions options;
    options.projection = projection;
    options.limit = 1;
    options.singleBatch = true;
    std::vector<Document::Ptr> documents = find(database, collection, filter, options);
    return documents.empty() ? Document::Ptr() : documents.front();
}

WriteResult PooledClient::insert(const std::string& database, const std::string& collection,
                                 const Document& document)
{
    return writeOnce(client_, database, collection,
                     {WriteStatement::insert(Document::Ptr(new Document(document)))});
}

WriteResult PooledClient::insert(const std::string& database, const std::string& collection,
                                 const std::vector<Document::Ptr>& documents)
{
    if (documents.empty())
    {
        WriteResult nothing;  // the server refuses an empty batch; inserting nothing succeeds
        nothing.ok = true;
        return nothing;
    }
    std::vector<WriteStatement> statements;
    statements.reserve(documents.size());
    for (const auto& document : documents)
        statements.push_back(WriteStatement::insert(document));
    return writeOnce(client_, database, collection, statements);
}

WriteResult PooledClient::update(const std::string& database, const std::string& collection,
                                 const Document& query, const Document& change, int flags)
{
    return writeOnce(client_, database, collection,
                     {WriteStatement::update(Document::Ptr(new Document(query)),
                                             Document::Ptr(new Document(change)), flags)});
}

WriteResult PooledClient::findAndModify(const std::string& database, const std::string& collection,
                                        const Document& query, const Document& update,
                                        Document::Ptr& changed)
{
    CollectionHandle handle = collectionOf(client_, database, collection);
    std::unique_ptr<mongoc_find_and_modify_opts_t, decltype(&mongoc_find_and_modify_opts_destroy)>
        options(mongoc_find_and_modify_opts_new(), mongoc_find_and_modify_opts_destroy);
    BsonPtr change = toBson(update);
    if (!mongoc_find_and_modify_opts_set_update(options.get(), change.get()) ||
        !mongoc_find_and_modify_opts_set_flags(options.get(), MONGOC_FIND_AND_MODIFY_RETURN_NEW))
        throw Poco::DataFormatException("findAndModify options refused");
    bson_t concern = BSON_INITIALIZER;
    BsonPtr ownedConcern(&concern);
    appendThreadWriteConcern(concern);
    if (!bson_empty(&concern) && !mongoc_find_and_modify_opts_append(options.get(), &concern))
        throw Poco::DataFormatException("findAndModify options refused");
    BsonPtr selector = toBson(query);
    bson_t reply;
    bson_error_t error;
    const bool done = mongoc_collection_find_and_modify_with_opts(handle.get(), selector.get(),
                                                                  options.get(), &reply, &error);
    BsonPtr ownedReply(&reply);
    // A reply with "ok" came from the server, whatever it says; without one nothing arrived.
    if (!done && !bson_has_field(&reply, "ok"))
        throwError(error);
    const Document::Ptr answer = fromBson(reply);
    WriteResult result = WriteResult::fromReply(*answer);
    if (auto last = answer->get<Document::Ptr>("lastErrorObject", nullptr))
        result.n = result.matched = ReplyFields::integer(*last, "n", 0);
    if (result.hasWriteConcernError)
        UnconfirmedWrites::record(
            database, collection,
            ReplyFields::errorMessage(*answer->get<Document::Ptr>("writeConcernError")));
    changed = answer->get<Document::Ptr>("value", nullptr);
    return result;
}

WriteResult PooledClient::remove(const std::string& database, const std::string& collection,
                                 const Document& query, DeleteScope scope)
{
    return writeOnce(client_, database, collection,
                     {WriteStatement::remove(Document::Ptr(new Document(query)), scope)});
}

FindOptions FindOptions::inIdOrder()
{
    FindOptions options;
    options.sort = new Document;
    options.sort->add("_id", 1);
    return options;
}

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

WriteStatement WriteStatement::insertEncoded(std::string document)
{
    WriteStatement statement;
    statement.kind = Kind::Insert;
    statement.encodedDocument = std::move(document);
    return statement;
}

WriteStatement WriteStatement::updateEncoded(const Document::Ptr& query, std::string change,
                                             int flags)
{
    WriteStatement statement;
    statement.kind = Kind::Update;
    statement.query = query;
    statement.encodedDocument = std::move(change);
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

BulkWriteResult PooledClient::bulkWrite(const std::string& database, const std::string& collection,
                                        const std::vector<WriteStatement>& statements)
{
    BulkWriteResult result;
    const std::vector<EncodedStatement> encoded = encodeAll(statements);
    std::size_t next = 0;
    try
    {
        const CommandLimits limits = statements.empty() ? CommandLimits() : writeLimits(client_);
        while (next < statements.size())
        {
            // One bulk per command, so that libmongoc sends exactly the commands split here.
            const std::size_t end = commandEnd(statements, encoded, next, limits);
            ++result.commands;
            const BulkOutcome outcome =
                executeBulk(client_, database, collection, statements, encoded, next, end);
            next = takeOutcome(outcome, next, end, result);
        }
    }
    catch (const ConnectionException& e)
    {
        result.failures.push_back(
            {next, statements.size() - next, e.displayText(), e.code(), true});
    }
    return result;
}

std::vector<std::string> PooledClient::listDatabaseNames()
{
    bson_t opts = BSON_INITIALIZER;
    BsonPtr ownedOpts(&opts);
    bson_append_bool(&opts, "nameOnly", -1, true);
    appendReadServer(client_, opts);
    std::vector<std::string> names;
    eachDocument(mongoc_client_find_databases_with_opts(client_, &opts),
                 [&names](const bson_t& entry) { names.push_back(nameOf(entry)); });
    return names;
}

std::vector<std::string> PooledClient::listCollectionNames(const std::string& database)
{
    bson_t opts = BSON_INITIALIZER;
    BsonPtr ownedOpts(&opts);
    bson_append_bool(&opts, "nameOnly", -1, true);
    appendReadServer(client_, opts);
    std::vector<std::string> names;
    eachDocument(
        mongoc_database_find_collections_with_opts(databaseOf(client_, database).get(), &opts),
        [&names](const bson_t& entry) { names.push_back(nameOf(entry)); });
    return names;
}

std::vector<std::string> PooledClient::databasesHolding(
    const std::string& collection,
    const std::function<bool(const std::string& database)>& considered)
{
    std::vector<std::string> holding;
    for (const std::string& database : listDatabaseNames())
    {
        if (!considered(database))
            continue;
        const auto names = listCollectionNames(database);
        if (std::find(names.begin(), names.end(), collection) != names.end())
            holding.push_back(database);
    }
    return holding;
}

Document::Ptr PooledClient::listCollections(const std::string& database)
{
    bson_t opts = BSON_INITIALIZER;
    BsonPtr ownedOpts(&opts);
    appendReadServer(client_, opts);
    Array::Ptr entries = new Array;
    eachDocument(
        mongoc_database_find_collections_with_opts(databaseOf(client_, database).get(), &opts),
        [&entries](const bson_t& entry)
        { entries->add(std::to_string(entries->size()), fromBson(entry)); });
    Document::Ptr reply = new Document;
    reply->addNewDocument("cursor")
        .add("id", static_cast<Poco::Int64>(0))
        .add("ns", database + ".$cmd.listCollections")
        .add("firstBatch", entries);
    reply->add("ok", 1.0);
    return reply;
}

std::string IndexSpec::name() const
{
    std::string name;
    for (const auto& [field, direction] : keys)
        name += (name.empty() ? "" : "_") + field + "_" + std::to_string(direction);
    return name;
}

void PooledClient::createIndexes(const std::string& database, const std::string& collection,
                                 const std::vector<IndexSpec>& indexes)
{
    if (indexes.empty())
        return;
    Array::Ptr specs = new Array;
    for (const IndexSpec& index : indexes)
    {
        Document::Ptr key = new Document;
        for (const auto& [field, direction] : index.keys)
            key->add(field, static_cast<Poco::Int32>(direction));
        Document& spec = specs->addNewDocument(std::to_string(specs->size()));
        spec.add("key", key).add("name", index.name());
        if (index.sparse)
            spec.add("sparse", true);
        if (index.unique)
            spec.add("unique", true);
    }
    BsonPtr request = toBson(Document()
                                 .add("createIndexes", collection)
                                 .add("indexes", specs)
                                 .add("maxTimeMS", indexTimeLimitMs()));
    bson_t reply;
    bson_error_t error;
    // A write command: to the primary, with the client's write concern.
    mongoc_database_write_command_with_opts(databaseOf(client_, database).get(), request.get(),
                                            nullptr, &reply, &error);
    BsonPtr ownedReply(&reply);
    if (!bson_has_field(&reply, "ok"))
        throwError(error);
    if (!isOk(*fromBson(reply)))
        throwRefusal(*fromBson(reply));
}

Poco::Int32 PooledClient::indexTimeLimitMs() const
{
    // Well within the socket time-out, so that the server ends a build that waits (for its
    // commit quorum, behind another build) before the driver gives the connection up.
    constexpr Poco::Int32 kLongest = 10000;
    const Poco::Int32 socketTimeout = mongoc_uri_get_option_as_int32(mongoc_client_get_uri(client_),
                                                                     MONGOC_URI_SOCKETTIMEOUTMS, 0);
    return socketTimeout > 0 ? std::clamp(socketTimeout / 4, 1, kLongest) : kLongest;
}

Document::Ptr PooledClient::dropDatabase(const std::string& database)
{
    // libmongoc retries no command sent as a command: a drop that meets a primary stepping down
    // or a lost connection is sent once more here (dropping twice drops once).
    try
    {
        return dropOnce(client_, database);
    }
    catch (const Poco::Exception& e)
    {
        if (!isRetryable(e))
        {
            logDropFailure(e, database);
            throw;
        }
        Poco::Logger::get("PooledClient")
            .warning(Poco::format("Dropping '%s' is sent once more after: %s", database,
                                  e.displayText()));
    }
    try
    {
        return dropOnce(client_, database);
    }
    catch (const Poco::Exception& e)
    {
        logDropFailure(e, database);
        throw;
    }
}

bool PooledClient::isOk(const Document& reply)
{
    return ReplyFields::isOk(reply);
}

}  // namespace Mongo
