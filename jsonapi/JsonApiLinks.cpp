// The checks of the links a write is about to store: every link names a stored document of the
// study database, and the study document's own links (its versions and its active version) keep
// the service's bookkeeping sound.

#include <Poco/Format.h>
#include <Poco/MongoDB/ObjectId.h>

#include <algorithm>
#include <map>
#include <set>

#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/MongoClient.h"

namespace
{
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

const std::string kVersionsByCommands =
    "a study's versions are added and removed only through /api/config (import, copy, sync, "
    "remove)";
const std::string kActiveVersion = "the active version must be one of the study's versions";

struct LinkTarget
{
    std::string type;
    std::string id;
};

bool has(const Document& document, const std::string& name)
{
    return !document.get(name).isNull();
}

// A member of a link as text: a string as it is, another value in its BSON text form.
std::string memberText(const Document& link, const std::string& name)
{
    if (link.isType<std::string>(name))
        return link.get<std::string>(name);
    return has(link, name) ? link.get(name)->toString() : std::string();
}

// The links of the fields that begin with "_" (but "_id"), in field and element order.
std::vector<LinkTarget> linksOf(const Document& fields)
{
    std::vector<LinkTarget> links;
    const auto add = [&](const Document& link) {
        links.push_back({memberText(link, "type"), memberText(link, "id")});
    };
    std::vector<std::string> names;
    fields.elementNames(names);
    for (const std::string& name : names)
    {
        if (name == "_id" || name.empty() || name[0] != '_')
            continue;
        if (fields.isType<Array::Ptr>(name))
        {
            const Array& array = *fields.get<Array::Ptr>(name);
            for (const std::string& element : DataModel::orderedElementNames(array))
            {
                if (array.Document::isType<Document::Ptr>(element))
                    add(*array.Document::get<Document::Ptr>(element));
            }
        }
        else if (fields.isType<Document::Ptr>(name))
        {
            add(*fields.get<Document::Ptr>(name));
        }
    }
    return links;
}

bool isItemCollection(const std::string& type)
{
    const auto& collections = DataModel::Cfg::Database::collectionOrder;
    return std::find(collections.begin(), collections.end(), type) != collections.end();
}

// Ids as the data model writes them; another spelling of the same id would not match its links.
bool isStoredIdText(const std::string& id)
{
    return DataModel::isObjectIdText(id) &&
           std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// The ids of a link field's links, sorted; false when the field is not a list of links.
bool sortedIds(const Document& fields, const std::string& name, std::vector<std::string>& ids)
{
    if (!fields.isType<Array::Ptr>(name))
        return false;
    ids = DataModel::Cfg::Link::readArray(*fields.get<Array::Ptr>(name));
    std::sort(ids.begin(), ids.end());
    return true;
}
}  // namespace

bool JsonApiHelper::checkLinkTargets(Mongo::MongoClient& client, const std::string& database,
                                     const Poco::MongoDB::Document& fields)
{
    const std::vector<LinkTarget> links = linksOf(fields);
    const auto refuse = [&](const LinkTarget& link)
    {
        setError(404, Poco::format("Related object not found in db: %s '%s'", link.type, link.id),
                 resourceLink(database, link.type, link.id));
        return false;
    };
    std::map<std::string, std::set<std::string>> wanted;
    for (const LinkTarget& link : links)
    {
        if (!isItemCollection(link.type) || !isStoredIdText(link.id))
            return refuse(link);
        wanted[link.type].insert(link.id);
    }

    std::map<std::string, std::set<std::string>> found;
    Mongo::FindOptions options;
    options.projection = new Document;
    options.projection->add("_id", static_cast<Poco::Int32>(1));
    for (const auto& [type, ids] : wanted)
    {
        std::vector<Poco::MongoDB::ObjectId::Ptr> candidates;
        for (const std::string& id : ids)
            candidates.push_back(DataModel::toObjectId(id));
        for (const auto& document : client.findByIds(database, type, candidates, options))
            found[type].insert(
                DataModel::objectIdText(*document->get<Poco::MongoDB::ObjectId::Ptr>("_id")));
    }
    for (const LinkTarget& link : links)
    {
        if (found[link.type].count(link.id) == 0)
            return refuse(link);
    }
    return true;
}

bool JsonApiHelper::checkStudyLinks(const Poco::MongoDB::Document& fields,
                                    const DataModel::Cfg::StudyInfo& study,
                                    Poco::MongoDB::Document& condition)
{
    std::vector<std::string> listed = study.versionIds();
    std::sort(listed.begin(), listed.end());
    const bool writesVersions = has(fields, "_versions");
    if (writesVersions)
    {
        std::vector<std::string> ids;
        if (!sortedIds(fields, "_versions", ids) || ids != listed)
        {
            setError(409, kVersionsByCommands);
            return false;
        }
        // Still these versions, and no more of them.
        Array::Ptr all = new Array;
        for (const std::string& id : listed)
            all->add(std::to_string(all->size()), id);
        if (!listed.empty())
            condition.addNewDocument("_versions.id").add("$all", all);
        condition.addNewDocument("_versions")
            .add("$size", static_cast<Poco::Int32>(study.versionCount()));
    }
    if (has(fields, "_active-version"))
    {
        const bool named = fields.isType<Poco::MongoDB::Document::Ptr>("_active-version");
        const std::string id =
            named ? memberText(*fields.get<Document::Ptr>("_active-version"), "id") : "";
        if (!named || !std::binary_search(listed.begin(), listed.end(), id))
        {
            setError(409, kActiveVersion);
            return false;
        }
        // The list condition above already holds the version.
        if (!writesVersions)
            condition.add("_versions.id", id);
    }
    return true;
}
