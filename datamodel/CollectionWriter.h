#pragma once

#include <Poco/Logger.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "datamodel/CollectionItem.h"
#include "mongo/PooledClient.h"

namespace DataModel::Cfg
{

// Counts and logs the outcome of every item of one Database::store or Database::erase: each
// item is done, failed (the server's error) or threw. Done items are counted and a progress
// line "[done/total]" is logged at every count whose remainder by 16 is 15; the others get an
// error line each and do not count.
class WriteProgress
{
public:
    // naming: the error lines end with " @ <collection> | <name>" (the store's lines do).
    WriteProgress(Poco::Logger& logger, bool naming, Poco::Int64 total);

    void done();
    // "database communication error: <error>".
    void failed(const CollectionItem& item, const std::string& error);
    // "exception: <text>".
    void threw(const CollectionItem& item, const std::string& text);

    // Runs action; an exception it throws is logged for each of items, none of which counts,
    // and the answer is false.
    bool guard(const std::vector<CollectionItem*>& items, const std::function<void()>& action);

    std::size_t count() const { return done_; }

private:
    std::string where(const CollectionItem& item) const;

    Poco::Logger& logger_;
    bool naming_;
    Poco::Int64 total_;
    std::size_t done_ = 0;
};

// Writes the items of one collection of a study database with a bounded number of commands,
// whatever their number: a store reads which of their ids are stored (one find), inserts the
// new documents whole and sets the keys of the stored ones (one insert and one update command,
// each split only above the server's limits); an erase sends one delete command. A statement
// that fails costs only its item. The client and progress must outlive the writer.
class CollectionWriter
{
public:
    using Items = std::vector<std::shared_ptr<CollectionItem>>;

    CollectionWriter(Mongo::PooledClient& client, const std::string& database,
                     WriteProgress& progress);

    // Stores items (all of collection, in order) by "_id": a new item's document goes in whole,
    // "_id" first and then the keys in toMongoDB's order; a stored one gets those keys with
    // $set, so that fields beside them survive. A document that is gone between the read and
    // the $set is written whole again. An item without id gets one.
    void store(const std::string& collection, const Items& items);
    // Inserts the documents of items that were never stored (their ids are fresh) whole, as
    // store does a new one, with one insert command and no read; a stored id fails its item.
    void insert(const std::string& collection, const Items& items);
    // Deletes the documents of items by "_id"; a document that is not stored counts as erased.
    void erase(const std::string& collection, const Items& items);

private:
    struct Pending;
    // upserted: the statement was an update that inserted its document.
    using OnConfirmed = std::function<void(Pending&, bool upserted)>;

    // The items with their ids and, withDocuments, the BSON of their toMongoDB keys; an
    // item that fails here is logged and left out.
    std::vector<Pending> prepared(const Items& items, bool withDocuments);
    // Sends the statement of each pending item, in order; each confirmed one is done.
    void writeEach(const std::string& collection, std::vector<Pending> pending,
                   const std::function<Mongo::WriteStatement(Pending&)>& statementOf);
    // Sends statements, one per pending item in that order, and hands the item of each
    // confirmed statement to onConfirmed; the others are logged as failed.
    void write(const std::string& collection, const std::vector<Pending*>& pending,
               const std::vector<Mongo::WriteStatement>& statements,
               const OnConfirmed& onConfirmed);
    // The ids of pending that are stored in collection.
    std::vector<std::string> storedIds(const std::string& collection,
                                       const std::vector<Pending>& pending);

    Mongo::PooledClient& client_;
    std::string database_;
    WriteProgress& progress_;
};

}  // namespace DataModel::Cfg
