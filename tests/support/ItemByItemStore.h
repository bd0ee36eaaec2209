#pragma once

#include <Poco/MongoDB/Document.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/ObjectId.h"
#include "datamodel/WriteCheck.h"
#include "mongo/PooledClient.h"

namespace Testing
{

// Every item of database, each with its selector {"_id": the item's ObjectId}.
inline std::vector<
    std::pair<std::shared_ptr<DataModel::Cfg::CollectionItem>, Poco::MongoDB::Document>>
itemsById(DataModel::Cfg::Database& database)
{
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> items;
    database.allItems(items);
    std::vector<std::pair<std::shared_ptr<DataModel::Cfg::CollectionItem>, Poco::MongoDB::Document>>
        result;
    for (const auto& item : items)
    {
        result.emplace_back(item, Poco::MongoDB::Document());
        result.back().second.add("_id", DataModel::toObjectId(item->id()));
    }
    return result;
}

// The store and erase of a study database as they were before they went by collection: one
// round trip per item and two for a new one. Every item's document gets the item's keys with
// $set; when that matched nothing, the whole document ("_id" first, then toMongoDB's keys) is
// upserted. The erase deletes by "_id". Kept as the reference that Database::store must match
// byte for byte, and as the "before" of the store benchmark. Writes into databaseName; true when
// every item was written.
inline bool storeItemByItem(Mongo::PooledClient& client, DataModel::Cfg::Database& database,
                            const std::string& databaseName)
{
    bool all = true;
    for (const auto& [item, selector] : itemsById(database))
    {
        Poco::MongoDB::Document document;
        document.addElement(selector.get("_id"));
        item->toMongoDB(document);
        std::vector<std::string> names;
        document.elementNames(names);
        Poco::MongoDB::Document update;
        auto& set = update.addNewDocument("$set");
        for (auto name = names.begin() + 1; name != names.end(); ++name)
            set.addElement(document.get(*name));
        std::string error;
        const auto result = client.update(databaseName, item->collection(), selector, update);
        if (!DataModel::Cfg::isAcknowledged(result, error))
            all = false;
        else if (result.matched == 0)
            all = DataModel::Cfg::isStored(client.update(databaseName, item->collection(), selector,
                                                         document, Mongo::UPDATE_UPSERT),
                                           error) &&
                  all;
    }
    return all;
}

inline bool eraseItemByItem(Mongo::PooledClient& client, DataModel::Cfg::Database& database)
{
    bool all = true;
    for (const auto& [item, selector] : itemsById(database))
    {
        std::string error;
        all = DataModel::Cfg::isAcknowledged(
                  client.remove(database.name(), item->collection(), selector), error) &&
              all;
    }
    return all;
}

}  // namespace Testing
