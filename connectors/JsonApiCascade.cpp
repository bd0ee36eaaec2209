// The deletion of a document through the JSON:API with what depends on it and what it owns in
// the study's tree. Its MongoDB commands grow with the collections, not with the documents: the
// documents it takes are gathered level by level with a few finds, and deleted and unlinked with
// one command per collection and link field, their ids in batches.

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "connectors/JsonApiConnector.h"
#include "datamodel/AuditLog.h"
#include "datamodel/ObjectId.h"

namespace
{
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;
using Ids = std::vector<std::string>;

// The ids of one command's "$in": far below MongoDB's 16 MB for a command, far above what a
// study's tree holds under one document.
constexpr std::size_t kIdsPerCommand = 20000;

// The lists through which a document owns others in the study's tree.
struct OwnedList
{
    const char* owner;
    const char* field;
    const char* owned;
};
const OwnedList kOwnedLists[] = {
    {"schedule", "_elements", "element"},
    {"element", "_scheduled-events", "scheduled-event"},
};

// Calls each with the ids in batches of kIdsPerCommand, in order, until one returns false.
bool inBatches(const Ids& ids, const std::function<bool(const Ids&)>& each)
{
    for (std::size_t first = 0; first < ids.size(); first += kIdsPerCommand)
    {
        const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end =
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kIdsPerCommand));
        if (!each(Ids(begin, end)))
            return false;
    }
    return true;
}

// {key: {"$in": ids}}, as object ids (for "_id") or as the texts the links hold.
Document inFilter(const std::string& key, const Ids& ids)
{
    Array::Ptr listed = new Array;
    for (const std::string& id : ids)
    {
        const std::string name = std::to_string(listed->size());
        if (key == "_id")
        {
            if (DataModel::isObjectIdText(id))
                listed->add(name, DataModel::toObjectId(id));
        }
        else
        {
            listed->add(name, id);
        }
    }
    Document filter;
    filter.addNewDocument(key).add("$in", listed);
    return filter;
}

// Appends to into the ids of from that it lacks, in order.
void appendNew(Ids& into, std::set<std::string>& seen, const Ids& from)
{
    for (const std::string& id : from)
    {
        if (seen.insert(id).second)
            into.push_back(id);
    }
}
}  // namespace

bool JsonApiConnector::collectOwned(const std::string& owner, const Ids& ids,
                                    std::vector<Owned>& owned)
{
    for (const OwnedList& list : kOwnedLists)
    {
        if (owner != list.owner || ids.empty())
            continue;
        // What the owners list, each child once.
        Ids children;
        std::set<std::string> seen;
        const bool listed = inBatches(
            ids,
            [&](const Ids& batch)
            {
                std::vector<JsonApiHelper::ListedLinks> owners;
                if (!jsonApi.listLinks(database, owner, inFilter("_id", batch), list.field, owners))
                    return false;
                for (const auto& found : owners)
                    appendNew(children, seen, found.linked);
                return true;
            });
        if (!listed)
            return false;
        // A child that another owner lists stays with it; only the links to it go.
        const std::set<std::string> owners(ids.begin(), ids.end());
        std::set<std::string> kept;
        const bool held =
            inBatches(children,
                      [&](const Ids& batch)
                      {
                          std::vector<JsonApiHelper::ListedLinks> holders;
                          if (!jsonApi.listLinks(database, owner,
                                                 inFilter(std::string(list.field) + ".id", batch),
                                                 list.field, holders))
                              return false;
                          for (const auto& holder : holders)
                          {
                              if (owners.count(holder.id) == 0 && !isOwned(owned, owner, holder.id))
                                  kept.insert(holder.linked.begin(), holder.linked.end());
                          }
                          return true;
                      });
        if (!held)
            return false;
        Ids taken;
        std::copy_if(children.begin(), children.end(), std::back_inserter(taken),
                     [&](const std::string& child)
                     { return kept.count(child) == 0 && !isOwned(owned, list.owned, child); });
        if (!collectOwned(list.owned, taken, owned) || !appendOwned(list.owned, taken, owned))
            return false;
    }
    return true;
}

bool JsonApiConnector::appendOwned(const std::string& collection, const Ids& ids,
                                   std::vector<Owned>& owned)
{
    // A deletion repeated after a cut finds some of them gone: those it does not record again.
    std::set<std::string> stored;
    const bool found = inBatches(
        ids,
        [&](const Ids& batch)
        {
            Ids storedIds;
            if (!jsonApi.listDocuments(database, collection, storedIds, inFilter("_id", batch)))
                return false;
            stored.insert(storedIds.begin(), storedIds.end());
            return true;
        });
    if (!found)
        return false;
    for (const std::string& id : ids)
        owned.push_back({collection, id, stored.count(id) > 0});
    return true;
}

bool JsonApiConnector::isOwned(const std::vector<Owned>& owned, const std::string& collection,
                               const std::string& id)
{
    return std::any_of(owned.begin(), owned.end(),
                       [&](const Owned& item)
                       { return item.collection == collection && item.id == id; });
}

bool JsonApiConnector::refuseDanglingReferencePoint(const std::vector<Owned>& owned)
{
    // Single links are not followed by the deletion: the reference point of an element that
    // stays would point at nothing.
    std::vector<Owned> deleted = owned;
    deleted.push_back({collection, itemId, true});
    Ids events;
    for (const Owned& item : deleted)
    {
        if (item.collection == "scheduled-event")
            events.push_back(item.id);
    }
    bool dangling = false;
    const bool read =
        inBatches(events,
                  [&](const Ids& batch)
                  {
                      Ids elements;
                      if (!jsonApi.listDocuments(database, "element", elements,
                                                 inFilter("_reference-point.id", batch)))
                          return false;
                      dangling = std::any_of(elements.begin(), elements.end(),
                                             [&](const std::string& id)
                                             { return !isOwned(deleted, "element", id); });
                      return !dangling;
                  });
    if (!dangling)
        return !read;  // a failed read has set its error reply
    const std::string refusal = "the scheduled event is the reference point of an element";
    logger.warning(
        Poco::format("Refused to delete '%s/%s/%s': %s", database, collection, itemId, refusal));
    jsonApi.setError(409, refusal);
    return true;
}

bool JsonApiConnector::deleteOwned(const std::vector<std::string>& collections,
                                   const std::vector<Owned>& owned)
{
    // By collection, deepest first, as gathered.
    std::vector<std::pair<std::string, Ids>> groups;
    Ids all;
    for (const Owned& item : owned)
    {
        if (groups.empty() || groups.back().first != item.collection)
            groups.push_back({item.collection, {}});
        groups.back().second.push_back(item.id);
        all.push_back(item.id);
    }
    if (groups.empty())
        return true;
    // Every document that goes is deleted while the tree still lists it: the audit entries about
    // them, what they own through a single link, the documents themselves (a patient is never
    // served an event whose element went first). Only then their links go.
    if (!deleteWhereIn(collections, "_link.id", all))
        return false;
    for (const auto& [owner, ids] : groups)
    {
        if (!deleteWhereIn(collections, "_" + owner + ".id", ids))
            return false;
    }
    // Recorded before they go, so that a cut between leaves their records to a repeat rather
    // than no record at all.
    auditOwnedDeletions(owned);
    for (const auto& [taken, ids] : groups)
    {
        if (!deleteWhereIn({taken}, "_id", ids))
            return false;
        logger.information(Poco::format("Deleted %z documents of '%s/%s' with '%s/%s/%s'",
                                        ids.size(), database, taken, database, collection, itemId));
    }
    for (const auto& [taken, ids] : groups)
    {
        for (const std::string& linking : collections)
        {
            if (!inBatches(
                    ids, [&](const Ids& batch)
                    { return jsonApi.pullLinks(database, linking, "_" + taken + "s", batch); }))
                return false;
        }
    }
    return true;
}

bool JsonApiConnector::deleteWhereIn(const std::vector<std::string>& collections,
                                     const std::string& key, const Ids& ids)
{
    for (const std::string& dependent : collections)
    {
        if (!inBatches(
                ids, [&](const Ids& batch)
                { return jsonApi.deleteMatching(database, dependent, inFilter(key, batch)); }))
            return false;
    }
    return true;
}

void JsonApiConnector::auditOwnedDeletions(const std::vector<Owned>& owned)
{
    // The record a deletion of each document would leave, naming the request that took it.
    Poco::Dynamic::Struct<std::string> cause;
    cause.insert("deleted-with", RequestReader::auditTarget(requestUri, {}));
    const std::string info = RequestReader::auditText(cause);
    std::vector<DataModel::AuditLog::AuditLog::Record> records;
    for (const Owned& item : owned)
    {
        if (item.stored)
            records.emplace_back(Poco::format("SUCCES: 'DELETE %s/%s/%s/%s'", basePath, database,
                                              item.collection, item.id),
                                 info);
    }
    auditLog->logEach(userName, records);
}

bool JsonApiConnector::deleteItem(const std::vector<std::string>& collections,
                                  const std::string& deleted, const std::string& id)
{
    // What depends on the item goes first, one level deep; a step that fails stops the
    // deletion, so that the item is never deleted with links to it left behind, and the same
    // DELETE finds it again.
    return unlinkFromLists(collections, deleted, id) &&
           deleteWhereIn(collections, "_link.id", {id}) &&
           deleteWhereIn(collections, "_" + deleted + ".id", {id}) &&
           jsonApi.deleteDocumentByKeyValue(database, deleted, "_id", id);
}

bool JsonApiConnector::unlinkFromLists(const std::vector<std::string>& collections,
                                       const std::string& deleted, const std::string& deletedId)
{
    const std::string list = "_" + deleted + "s";
    Poco::MongoDB::Document selector;
    selector.addNewDocument(list).addNewDocument("$elemMatch").add("id", deletedId);
    for (const std::string& linking : collections)
    {
        std::vector<std::string> ids;
        if (!jsonApi.listDocuments(database, linking, ids, selector))
            return false;
        // The app reads a widget's measurements and their "type-information" side by side.
        const bool paired = deleted == "measurement" && linking == "widget";
        for (const std::string& id : ids)
        {
            if (paired ? !jsonApi.deletePairedRelation(database, linking, id, list, deletedId,
                                                       "type-information")
                       : !jsonApi.deleteRelation(database, linking, id, list, deletedId))
                return false;
            if ((deleted == "version" || deleted == "widget") &&
                !jsonApi.writeDeletionAuditEntry(userName, database, linking, id, deleted,
                                                 deletedId, "DELETE"))
            {
                jsonApi.setError(500, "Failed to store the audit entry of the deletion");
                return false;
            }
        }
    }
    return true;
}
