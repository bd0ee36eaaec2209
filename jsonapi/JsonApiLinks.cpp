// The checks of the links a write is about to store: every link names a stored document of the
// study database, and the study document's own links (its versions and its active version) keep
// the service's bookkeeping sound.

#include <Poco/Format.h>
#include <Poco/MongoDB/ObjectId.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "datamodel/StudyInfo.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/PooledClient.h"

namespace
{
using Poco::MongoDB::Array;
using Poco::MongoDB::Document;

const std::string kVersionsByCommands =
    "a study's versions are added and removed only through /api/config (import, copy, sync, "
    "remove)";
const std::string kActiveVersion = "the active version must be one of the study's versions";
const std::string kStudyOwnFields =
    "the study's 'name', 'study' and 'edc-information' are the capture server's and the "
    "database's: they change with a re-import through /api/config/studies";
// The study document's fields that name its protocol (which every authorization asks the
// capture server about), its database and the capture server's record of it.
const char* const kOwnFields[] = {"name", "study", "edc-information"};

struct LinkTarget
{
    std::string field;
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
    std::vector<std::string> names;
    fields.elementNames(names);
    for (const std::string& name : names)
    {
        const auto add = [&](const Document& link) {
            links.push_back({name, memberText(link, "type"), memberText(link, "id")});
        };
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

// The id of the one link under name, empty when there is none.
std::string linkIdOf(const Document& document, const std::string& name)
{
    return document.isType<Document::Ptr>(name)
               ? memberText(*document.get<Document::Ptr>(name), "id")
               : std::string();
}

bool isItemCollection(const std::string& type)
{
    const auto& collections = DataModel::Cfg::Database::collectionOrder;
    return std::find(collections.begin(), collections.end(), type) != collections.end();
}

// Ids as the data model writes them (identifiers are stored so); another spelling of the same id
// would not match its links.
bool isStoredIdText(const std::string& id)
{
    return DataModel::isObjectIdText(id) &&
           std::none_of(id.begin(), id.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// Whether the documents of the collection belong to a version (they hold a "_version").
bool isVersionItem(const std::string& collection)
{
    return DataModel::Cfg::LinkField::find(collection, "_version") != nullptr;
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

// Why the links of a write are refused: the reply's status and title, and for a link that names
// no stored document (404) that link, whose resource the error names.
struct LinkRefusal
{
    int status = 0;
    std::string title;
    const LinkTarget* missing = nullptr;
};
using Refusal = std::optional<LinkRefusal>;

// The version each stored target belongs to ("" for none), by collection and id.
using TargetVersions = std::map<std::string, std::map<std::string, std::string>>;

Refusal missingTarget(const LinkTarget& link)
{
    return LinkRefusal{
        404, Poco::format("Related object not found in db: %s '%s'", link.type, link.id), &link};
}

// A list names each document once, and not without end: each link costs the readers of the list
// a request to the capture server.
Refusal listRefusal(const Document& fields, const std::vector<LinkTarget>& links,
                    std::size_t maxListed)
{
    std::map<std::string, std::set<std::string>> listed;
    for (const LinkTarget& link : links)
    {
        if (!fields.isType<Array::Ptr>(link.field))
            continue;
        auto& ids = listed[link.field];
        if (!ids.insert(link.id).second)
            return LinkRefusal{
                400, Poco::format("'%s' names %s '%s' twice", link.field, link.type, link.id)};
        if (ids.size() > maxListed)
            return LinkRefusal{400,
                               Poco::format("'%s' holds at most %z links", link.field, maxListed)};
    }
    return std::nullopt;
}

// A link can name a stored document only in an item collection, by an id as the data model
// writes it.
Refusal formRefusal(const std::vector<LinkTarget>& links)
{
    for (const LinkTarget& link : links)
    {
        if (!isItemCollection(link.type) || !isStoredIdText(link.id))
            return missingTarget(link);
    }
    return std::nullopt;
}

// The stored targets of the links, with one find per collection.
TargetVersions findTargets(Mongo::PooledClient& client, const std::string& database,
                           const std::vector<LinkTarget>& links)
{
    std::map<std::string, std::set<std::string>> wanted;
    for (const LinkTarget& link : links)
        wanted[link.type].insert(link.id);
    TargetVersions found;
    Mongo::FindOptions options;
    options.projection = new Document;
    options.projection->add("_id", static_cast<Poco::Int32>(1));
    options.projection->add("_version", static_cast<Poco::Int32>(1));
    for (const auto& [type, ids] : wanted)
    {
        std::vector<Poco::MongoDB::ObjectId::Ptr> candidates;
        for (const std::string& id : ids)
            candidates.push_back(DataModel::toObjectId(id));
        for (const auto& document : client.findByIds(database, type, candidates, options))
            found[type]
                 [DataModel::objectIdText(*document->get<Poco::MongoDB::ObjectId::Ptr>("_id"))] =
                     linkIdOf(*document, "_version");
    }
    return found;
}

Refusal unstoredRefusal(const std::vector<LinkTarget>& links, TargetVersions& found)
{
    for (const LinkTarget& link : links)
    {
        if (found[link.type].count(link.id) == 0)
            return missingTarget(link);
    }
    return std::nullopt;
}

// Each link names a document of its field's collection. The study's links are its versions,
// which its own rules hold to the listed ones.
Refusal fieldRefusal(const std::string& collection, const std::vector<LinkTarget>& links)
{
    if (collection == DataModel::Cfg::StudyInfo::collectionName)
        return std::nullopt;
    for (const LinkTarget& link : links)
    {
        const DataModel::Cfg::LinkField* known =
            DataModel::Cfg::LinkField::find(collection, link.field);
        if (known && !known->target.empty() && known->target != link.type)
            return LinkRefusal{400, Poco::format("'%s' of %s holds %s documents, not %s '%s'",
                                                 link.field, JsonApiHelper::withArticle(collection),
                                                 known->target, link.type, link.id)};
    }
    return std::nullopt;
}

// A document stays in its version (keptVersion, when given), and links only what belongs to
// it (owner, when not empty).
Refusal versionRefusal(const std::string& collection, const Document& fields,
                       const std::vector<LinkTarget>& links, TargetVersions& found,
                       const std::string& owner, const std::string* keptVersion)
{
    if (keptVersion && has(fields, "_version") && linkIdOf(fields, "_version") != *keptVersion)
        return LinkRefusal{409, Poco::format("'_version' of %s is not changed: a document stays "
                                             "in the version it belongs to",
                                             JsonApiHelper::withArticle(collection))};
    if (owner.empty())
        return std::nullopt;
    for (const LinkTarget& link : links)
    {
        if (link.field != "_version" && isVersionItem(link.type) &&
            found[link.type][link.id] != owner)
            return LinkRefusal{409, Poco::format("'%s' links %s '%s' of another version",
                                                 link.field, link.type, link.id)};
    }
    return std::nullopt;
}
}  // namespace

bool JsonApiHelper::checkLinkShape(const std::string& collection, const std::string& field,
                                   const Poco::Dynamic::Struct<std::string>& relationship)
{
    using Struct = Poco::Dynamic::Struct<std::string>;
    // Without "data" the conversion answers.
    if (!relationship.contains("data"))
        return true;
    const DataModel::Cfg::LinkField* known = DataModel::Cfg::LinkField::find(collection, field);
    if (!known)
    {
        setError(400, Poco::format("'%s' is no link field of %s", field, withArticle(collection)));
        return false;
    }
    const Poco::Dynamic::Var& data = relationship["data"];
    // A null writes nothing, for a list as for one link (a read renders an empty list so).
    const bool fits =
        data.isEmpty() || (known->many ? data.type() == typeid(std::vector<Poco::Dynamic::Var>)
                                       : data.type() == typeid(Struct));
    if (fits)
        return true;
    setError(400, Poco::format(known->many ? "'%s' of %s takes a list of resource identifiers"
                                           : "'%s' of %s takes one resource identifier or null",
                               field, withArticle(collection)));
    return false;
}

bool JsonApiHelper::checkLinkTargets(Mongo::PooledClient& client, const std::string& database,
                                     const std::string& collection,
                                     const Poco::MongoDB::Document& fields,
                                     const std::string& owner, const std::string* keptVersion)
{
    const std::vector<LinkTarget> links = linksOf(fields);
    Refusal refusal = listRefusal(fields, links, maxListedLinks);
    if (!refusal)
        refusal = formRefusal(links);
    TargetVersions found;
    if (!refusal)
    {
        found = findTargets(client, database, links);
        refusal = unstoredRefusal(links, found);
    }
    if (!refusal)
        refusal = fieldRefusal(collection, links);
    if (!refusal)
        refusal = versionRefusal(collection, fields, links, found, owner, keptVersion);
    if (!refusal)
        return true;
    if (refusal->missing)
        setError(refusal->status, refusal->title,
                 resourceLink(database, refusal->missing->type, refusal->missing->id));
    else
        setError(refusal->status, refusal->title);
    return false;
}

bool JsonApiHelper::checkStudyFields(Mongo::PooledClient& client, const std::string& database,
                                     const Poco::MongoDB::Document& selector,
                                     const Poco::MongoDB::Document& fields)
{
    Document::Ptr projection = new Document;
    bool writesOwnField = false;
    for (const char* name : kOwnFields)
    {
        projection->add(name, static_cast<Poco::Int32>(1));
        writesOwnField = writesOwnField || has(fields, name);
    }
    if (!writesOwnField)
        return true;
    // A write of the value the study holds changes nothing: a client may send the whole resource.
    const Document::Ptr stored =
        client.findOne(database, DataModel::Cfg::StudyInfo::collectionName, selector, projection);
    for (const char* name : kOwnFields)
    {
        if (!has(fields, name))
            continue;
        if (!stored || !has(*stored, name) ||
            stored->get(name)->toString() != fields.get(name)->toString() ||
            stored->get(name)->type() != fields.get(name)->type())
        {
            setError(409, kStudyOwnFields);
            return false;
        }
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
