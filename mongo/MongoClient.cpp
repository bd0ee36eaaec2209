#include "mongo/MongoClient.h"

#include <Poco/Format.h>
#include <mongoc/mongoc.h>

#include <memory>

#include "mongo/BsonCodec.h"
#include "mongo/ClientPool.h"
#include "mongo/ReplyFields.h"

namespace Mongo
{

using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

namespace
{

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

// Server errors carry the server's text and code; everything else is the transport's.
[[noreturn]] void throwError(const bson_error_t& error)
{
    const std::string message(error.message);
    const int code = static_cast<int>(error.code);
    if (error.domain == MONGOC_ERROR_SERVER || error.domain == MONGOC_ERROR_WRITE_CONCERN)
        throw ServerException(message, code);
    throw ConnectionException(message, code);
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

void appendDocument(bson_t& into, const char* name, const Document& document)
{
    BsonPtr bson = toBson(document);
    bson_append_document(&into, name, -1, bson.get());
}

// {<verb>: collection, <listName>: [<entries>], ordered: true}, the shape of insert, update
// and delete.
template <typename AppendEntries>
WriteResult writeCommand(mongoc_client_t* client, const std::string& database, const char* verb,
                         const std::string& collection, const char* listName,
                         AppendEntries appendEntries)
{
    bson_t request = BSON_INITIALIZER;
    BsonPtr owned(&request);
    bson_append_utf8(&request, verb, -1, collection.c_str(), static_cast<int>(collection.size()));
    bson_t entries;
    bson_append_array_begin(&request, listName, -1, &entries);
    appendEntries(entries);
    bson_append_array_end(&request, &entries);
    bson_append_bool(&request, "ordered", -1, true);
    return WriteResult::fromReply(*command(client, database, request));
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

std::string addressText(const std::string& host, unsigned int port)
{
    if (ClientPool::isUri(host))
        return withoutCredentials(host);
    return Poco::format("%s:%u", host, port);
}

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

MongoClient::MongoClient(const std::string& host, unsigned int port)
    : address_(addressText(host, port)),
      pool_(ClientPool::forAddress(host, port)),
      client_(mongoc_client_pool_pop(pool_))
{
    if (client_ == nullptr)
        throw ConnectionException(Poco::format("no MongoDB client for %s", address_));
}

MongoClient::~MongoClient()
{
    mongoc_client_pool_push(pool_, client_);
}

Document::Ptr MongoClient::runCommand(const std::string& database, const Document& request)
{
    return command(client_, database, *toBson(request));
}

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
    if (options.batchSize > 0)
        bson_append_int64(&opts, "batchSize", -1, options.batchSize);
    if (options.singleBatch)
        bson_append_bool(&opts, "singleBatch", -1, true);

    std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)> handle(
        mongoc_client_get_collection(client_, database.c_str(), collection.c_str()),
        mongoc_collection_destroy);
    BsonPtr query = toBson(filter);
    std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)> cursor(
        mongoc_collection_find_with_opts(handle.get(), query.get(), &opts, nullptr),
        mongoc_cursor_destroy);

    std::vector<Document::Ptr> documents;
    const bson_t* next = nullptr;
    while (mongoc_cursor_next(cursor.get(), &next))
        documents.push_back(fromBson(*next));
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error))
        throwError(error);
    return documents;
}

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
                            bson_t entry;
                            bson_append_document_begin(&entries, "0", -1, &entry);
                            appendDocument(entry, "q", query);
                            appendDocument(entry, "u", change);
                            bson_append_bool(&entry, "upsert", -1, (flags & UPDATE_UPSERT) != 0);
                            bson_append_bool(&entry, "multi", -1, (flags & UPDATE_MULTI) != 0);
                            bson_append_document_end(&entries, &entry);
                        });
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
                            bson_append_int32(&entry, "limit", -1,
                                              scope == DeleteScope::OneMatch ? 1 : 0);
                            bson_append_document_end(&entries, &entry);
                        });
}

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
    char** list = mongoc_database_get_collection_names_with_opts(handle.get(), nullptr, &error);
    if (list == nullptr)
        throwError(error);
    std::vector<std::string> names;
    for (char** name = list; *name != nullptr; ++name)
        names.emplace_back(*name);
    bson_strfreev(list);
    return names;
}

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
