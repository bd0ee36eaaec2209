#include "datamodel/CollectionWriter.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/ObjectId.h>

#include <algorithm>
#include <set>

#include "datamodel/ObjectId.h"
#include "datamodel/WriteCheck.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonWriter.h"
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

// An item on its way: its id and, for a store, the keys its toMongoDB writes, as BSON (encoded
// as each item is done, so that the documents of a whole collection are never held).
struct CollectionWriter::Pending
{
    CollectionItem* item;
    Poco::MongoDB::ObjectId::Ptr id;
    std::string fields;

    // {"_id": id}, made for the statements that select the document (an insert has none).
    Document::Ptr selector() const { return idSelector(id); }
    // The whole document: "_id" first, then the fields.
    std::string document() const { return Mongo::BsonCodec::withIdFirst(*id, fields); }
};

CollectionWriter::CollectionWriter(Mongo::ClientLease& client, const std::string& database,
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
            statements.push_back(Mongo::WriteStatement::insertEncoded(p.document()));
        }
    }
    for (auto& p : pending)
    {
        if (storedSet.count(p.item->currentId()))
        {
            order.push_back(&p);
            statements.push_back(Mongo::WriteStatement::updateEncoded(
                p.selector(), Mongo::BsonCodec::nested("$set", p.fields), Mongo::UPDATE_UPSERT));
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
        whole.push_back(Mongo::WriteStatement::updateEncoded(p->selector(), p->document(),
                                                             Mongo::UPDATE_UPSERT));
    write(collection, gone, whole, [&](Pending&, bool) { progress_.done(); });
}

void CollectionWriter::insert(const std::string& collection, const Items& items)
{
    writeEach(collection, prepared(items, true),
              [](const Pending& p) { return Mongo::WriteStatement::insertEncoded(p.document()); });
}

void CollectionWriter::erase(const std::string& collection, const Items& items)
{
    writeEach(collection, prepared(items, false),
              [](const Pending& p) { return Mongo::WriteStatement::remove(p.selector()); });
}

void CollectionWriter::writeEach(
    const std::string& collection, std::vector<Pending> pending,
    const std::function<Mongo::WriteStatement(const Pending&)>& statementOf)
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
                            Pending next{item.get(), toObjectId(item->id()), {}};
                            if (withDocuments)
                            {
                                written.clear();
                                Mongo::BsonWriter fields(written);
                                item->toBson(fields);
                                fields.finish();
                                next.fields = written;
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
    std::vector<Poco::MongoDB::ObjectId::Ptr> wanted;
    for (const auto& p : pending)
        wanted.push_back(p.id);
    Mongo::FindOptions options;
    options.projection = new Document;
    options.projection->add("_id", 1);
    // Which of them to insert and which to update: as the primary has them.
    const Mongo::PrimaryReads fromPrimary;
    std::vector<std::string> ids;
    for (const auto& stored : client_.findByIds(database_, collection, wanted, options))
    {
        if (stored->isType<Poco::MongoDB::ObjectId::Ptr>("_id"))
            ids.push_back(objectIdText(*stored->get<Poco::MongoDB::ObjectId::Ptr>("_id")));
    }
    return ids;
}

}  // namespace DataModel::Cfg
