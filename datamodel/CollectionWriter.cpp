#include "datamodel/CollectionWriter.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/ObjectId.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>

#include "datamodel/ObjectId.h"
#include "datamodel/WriteCheck.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"
#include "mongo/ObjectIdBytes.h"
#include "mongo/PrimaryReads.h"

namespace DataModel::Cfg
{

using Poco::MongoDB::Document;

namespace
{

Document::Ptr idSelector(const Poco::MongoDB::ObjectId::Ptr& id)
{
    Document::Ptr selector = new Document;
    selector->add("_id", id);
    return selector;
}

// The elements of a document after its first, an ObjectId "_id", as a document of their own.
std::string fieldsAfterId(const std::string& document)
{
    constexpr std::size_t idElement = 1 + 4 + 12;  // the type, "_id" and its NUL, the id
    std::string fields(4, '\0');
    fields.append(document, 4 + idElement);
    const auto size = static_cast<std::int32_t>(fields.size());
    std::memcpy(fields.data(), &size, sizeof size);
    return fields;
}

// Whether statement went unconfirmed because the connection failed (an exception of the
// transport, logged as such).
bool lostConnection(const Mongo::BulkWriteResult& result, std::size_t statement)
{
    return !result.failures.empty() && result.failures.back().connectionLost &&
           statement >= result.failures.back().first;
}

}  // namespace

WriteProgress::WriteProgress(Poco::Logger& logger, bool naming, Poco::Int64 total)
    : logger_(logger), naming_(naming), total_(total)
{
}

void WriteProgress::done()
{
    ++done_;
    if (done_ % 16 == 15)
        logger_.information(Poco::format("[%u/%?i]", static_cast<unsigned>(done_), total_));
}

void WriteProgress::failed(const CollectionItem& item, const std::string& error)
{
    logger_.error("database communication error: " + error + where(item));
}

void WriteProgress::threw(const CollectionItem& item, const std::string& text)
{
    logger_.error("exception: " + text + where(item));
}

bool WriteProgress::guard(const std::vector<CollectionItem*>& items,
                          const std::function<void()>& action)
{
    try
    {
        action();
        return true;
    }
    catch (const Poco::Exception& e)
    {
        for (const auto* item : items)
            threw(*item, e.displayText());
    }
    catch (const std::exception& e)
    {
        for (const auto* item : items)
            threw(*item, e.what());
    }
    catch (...)
    {
        // "exception: ..." and, when naming, a blank before the " @ ...".
        for (const auto* item : items)
            threw(*item, naming_ ? "... " : "...");
    }
    return false;
}

std::string WriteProgress::where(const CollectionItem& item) const
{
    return naming_ ? Poco::format(" @ %s | %s", item.collection(), item.name()) : std::string();
}

// An item on its way: its id's 12 bytes and, for a store, its whole document as BSON, "_id"
// first and then the keys its toMongoDB writes (encoded as each item is done, so that the
// documents of a whole collection are never held).
struct CollectionWriter::Pending
{
    CollectionItem* item;
    std::string id;
    std::string document;

    // {"_id": id}, made for the statements that select the document (an insert has none).
    Document::Ptr selector() const { return idSelector(Mongo::objectIdFromBytes(id.data())); }
    // {"$set": the keys after "_id"}.
    std::string setChange() const
    {
        return Mongo::BsonCodec::nested("$set", fieldsAfterId(document));
    }
};

CollectionWriter::CollectionWriter(Mongo::PooledClient& client, const std::string& database,
                                   WriteProgress& progress)
    : client_(client), database_(database), progress_(progress)
{
}

void CollectionWriter::store(const std::string& collection, const Items& items)
{
    std::vector<Pending> pending = prepared(items, true);
    std::vector<std::string> stored;
    std::vector<CollectionItem*> all;
    for (const auto& p : pending)
        all.push_back(p.item);
    if (!progress_.guard(all, [&] { stored = storedIds(collection, pending); }))
        return;
    const std::set<std::string> storedSet(stored.begin(), stored.end());
    // New documents first, then the $set of the stored ones.
    std::vector<Pending*> order;
    std::vector<Mongo::WriteStatement> statements;
    for (auto& p : pending)
    {
        if (!storedSet.count(p.item->currentId()))
        {
            order.push_back(&p);
            // A new document is sent once: the statement takes its bytes.
            statements.push_back(Mongo::WriteStatement::insertEncoded(std::move(p.document)));
        }
    }
    for (auto& p : pending)
    {
        if (storedSet.count(p.item->currentId()))
        {
            order.push_back(&p);
            statements.push_back(Mongo::WriteStatement::updateEncoded(p.selector(), p.setChange(),
                                                                      Mongo::UPDATE_UPSERT));
        }
    }
    // A $set that upserted found its document gone: it is written whole once more, so that its
    // keys stand in toMongoDB's order (MongoDB adds the keys of a $set sorted).
    std::vector<Pending*> gone;
    write(collection, order, statements,
          [&](Pending& p, bool upserted)
          {
              if (upserted)
                  gone.push_back(&p);
              else
                  progress_.done();
          });
    std::vector<Mongo::WriteStatement> whole;
    for (const auto* p : gone)
        whole.push_back(
            Mongo::WriteStatement::updateEncoded(p->selector(), p->document, Mongo::UPDATE_UPSERT));
    write(collection, gone, whole, [&](Pending&, bool) { progress_.done(); });
}

void CollectionWriter::insert(const std::string& collection, const Items& items)
{
    writeEach(collection, prepared(items, true),
              [](Pending& p)
              { return Mongo::WriteStatement::insertEncoded(std::move(p.document)); });
}

void CollectionWriter::erase(const std::string& collection, const Items& items)
{
    writeEach(collection, prepared(items, false),
              [](Pending& p) { return Mongo::WriteStatement::remove(p.selector()); });
}

void CollectionWriter::writeEach(const std::string& collection, std::vector<Pending> pending,
                                 const std::function<Mongo::WriteStatement(Pending&)>& statementOf)
{
    std::vector<Pending*> order;
    std::vector<Mongo::WriteStatement> statements;
    for (auto& p : pending)
    {
        order.push_back(&p);
        statements.push_back(statementOf(p));
    }
    write(collection, order, statements, [&](Pending&, bool) { progress_.done(); });
}

std::vector<CollectionWriter::Pending> CollectionWriter::prepared(const Items& items,
                                                                  bool withDocuments)
{
    std::vector<Pending> pending;
    pending.reserve(items.size());
    // Each document is written into one buffer that keeps its room from item to item, and
    // copied out at its size: one block per document instead of one per doubling.
    std::string written;
    for (const auto& item : items)
    {
        progress_.guard({item.get()},
                        [&]
                        {
                            const std::string id = item->id();
                            Pending next{item.get(), objectIdBytes(id), {}};
                            if (next.id.empty())
                                throw Poco::InvalidArgumentException("not an object id", id);
                            if (withDocuments)
                            {
                                written.clear();
                                Mongo::BsonWriter document(written);
                                document.objectId("_id", next.id);
                                item->toBson(document);
                                document.finish();
                                next.document = written;
                            }
                            pending.push_back(std::move(next));
                        });
    }
    return pending;
}

void CollectionWriter::write(const std::string& collection, const std::vector<Pending*>& pending,
                             const std::vector<Mongo::WriteStatement>& statements,
                             const OnConfirmed& onConfirmed)
{
    std::vector<CollectionItem*> items;
    for (const auto* p : pending)
        items.push_back(p->item);
    Mongo::BulkWriteResult result;
    if (!progress_.guard(items,
                         [&] { result = client_.bulkWrite(database_, collection, statements); }))
        return;
    const auto& upserted = result.upsertedStatements;
    for (std::size_t i = 0; i < pending.size(); ++i)
    {
        std::string error;
        if (isConfirmed(result, i, error))
            onConfirmed(*pending[i], std::binary_search(upserted.begin(), upserted.end(), i));
        else if (lostConnection(result, i))
            progress_.threw(*pending[i]->item, error);
        else
            progress_.failed(*pending[i]->item, error);
    }
}

std::vector<std::string> CollectionWriter::storedIds(const std::string& collection,
                                                     const std::vector<Pending>& pending)
{
    std::vector<std::string> wanted;
    for (const auto& p : pending)
        wanted.push_back(p.id);
    Mongo::FindOptions options;
    options.projection = new Document;
    options.projection->add("_id", 1);
    // Which of them to insert and which to update: as the primary has them.
    const Mongo::PrimaryReads fromPrimary;
    std::vector<std::string> ids;
    client_.findByIdsEach(
        database_, collection, wanted,
        [&ids](const Mongo::BsonBytes& stored)
        {
            Mongo::BsonLookup document(Mongo::BsonView::checked(stored.data, stored.length));
            if (const Mongo::BsonField id = document.find("_id");
                id.is<Poco::MongoDB::ObjectId::Ptr>())
                ids.push_back(id.objectIdHex());
        },
        options);
    return ids;
}

}  // namespace DataModel::Cfg
