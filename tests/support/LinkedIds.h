#pragma once

#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "datamodel/Database.h"
#include "datamodel/ObjectId.h"
#include "tests/support/FixtureStudy.h"

namespace Testing
{

// Every text of 24 hexadecimal digits in a stored document, at any depth: the ids of its links
// ("_version", link arrays, "_link", "_reference-point") and the item ids its conditions name.
inline void collectLinkedIds(const Poco::MongoDB::Document& document, std::set<std::string>& ids)
{
    std::vector<std::string> names;
    document.elementNames(names);
    for (const auto& name : names)
    {
        if (document.isType<std::string>(name))
        {
            const auto text = document.get<std::string>(name);
            if (DataModel::isObjectIdText(text))
                ids.insert(text);
        }
        else if (document.isType<Poco::MongoDB::Document::Ptr>(name))
            collectLinkedIds(*document.get<Poco::MongoDB::Document::Ptr>(name), ids);
        else if (document.isType<Poco::MongoDB::Array::Ptr>(name))
            collectLinkedIds(*document.get<Poco::MongoDB::Array::Ptr>(name), ids);
    }
}

// The stored document text of every item of a database, by "<collection>/<id>".
inline std::map<std::string, std::string> storedTexts(const DataModel::Cfg::Database& database)
{
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> items;
    database.allItems(items);
    std::map<std::string, std::string> texts;
    for (const auto& item : items)
        texts[item->collection() + "/" + item->id()] = storedDocumentOf(*item).toString();
    return texts;
}

// The ids of every item of a database.
inline std::set<std::string> itemIds(const DataModel::Cfg::Database& database)
{
    std::vector<std::shared_ptr<DataModel::Cfg::CollectionItem>> items;
    database.allItems(items);
    std::set<std::string> ids;
    for (const auto& item : items)
        ids.insert(item->currentId());
    return ids;
}

}  // namespace Testing
