/*
 * Turns stored MongoDB documents into JSON:API replies, and lists ids, links and collection names
 * for callers that need no reply. The methods that answer a request run inside guarded() and call
 * reset() first; they then select documents through keySelector() and shape each one in
 * buildResource(). What they produce goes into shared members: the reply object in document, the
 * text of a collection's resources in listed, and a failure through setError() together with a
 * false return. A relation takes one more step: its links are read from the stored document and
 * followed to the documents they name. A database name that is not acceptable is treated as
 * holding nothing, so no query is sent for it.
 */
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/String.h>

#include <map>
#include <memory>
#include <sstream>

#include "datamodel/BsonToJson.h"
#include "datamodel/Database.h"
#include "datamodel/HeldStudyLock.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/PooledClient.h"

namespace
{
const std::string kMultiple = "Multiple objects found for given id";

// BSON type codes as compile-time constants, because renderLinkage() uses them as case labels
// against Element::type().
constexpr int kBsonDocument = Poco::MongoDB::ElementTraits<Poco::MongoDB::Document::Ptr>::TypeId;
constexpr int kBsonArray = Poco::MongoDB::ElementTraits<Poco::MongoDB::Array::Ptr>::TypeId;
constexpr int kBsonNull = Poco::MongoDB::ElementTraits<Poco::MongoDB::NullValue>::TypeId;

// Needs an "_id" that is an object id: get() throws when the element is missing or has another
// type. A caller that can't count on that has to check the type first, as LinkedDocuments::fetch()
// does.
std::string hexId(const Poco::MongoDB::Document& document)
{
    return DataModel::objectIdText(*document.get<Poco::MongoDB::ObjectId::Ptr>("_id"));
}

// An inclusion projection for one field. MongoDB still sends "_id" along with it, which
// listLinks() relies on when it calls hexId() on the projected documents.
Poco::MongoDB::Document::Ptr projectionOf(const std::string& field)
{
    Poco::MongoDB::Document::Ptr projection = new Poco::MongoDB::Document;
    projection->add(field, static_cast<Poco::Int32>(1));
    return projection;
}

// Appends the ids (lower case) of the links of the list relation of stored, in the data
// model's order; none when it holds no list.
void appendLinkedIds(const Poco::MongoDB::Document& stored, const std::string& relation,
                     std::vector<std::string>& ids)
{
    using Poco::MongoDB::Array;
    using Poco::MongoDB::Document;
    // isType() is false for an absent field as well, so a document without the relation adds
    // nothing and causes no error.
    if (!stored.isType<Array::Ptr>(relation))
        return;
    const Array& links = *stored.get<Array::Ptr>(relation);
    for (const std::string& name : DataModel::orderedElementNames(links))
    {
        // Array has its own isType() and get() that take a position and hide the ones that take a
        // name, hence the explicit Document::. An element that is no sub-document is passed over,
        // as is a link whose "id" is no string, so fewer ids than elements can come out.
        if (!links.Document::isType<Document::Ptr>(name))
            continue;
        const Document& link = *links.Document::get<Document::Ptr>(name);
        if (link.isType<std::string>("id"))
            ids.push_back(DataModel::storedIdText(link.get<std::string>("id")));
    }
}

Poco::JSON::Object::Ptr selfLinks(const std::string& self)
{
    Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
    links->set("self", self);
    return links;
}

// The relationship of the link element name of the resource at selfLink: its two links.
Poco::JSON::Object::Ptr relationshipOf(const std::string& selfLink, const std::string& name)
{
    // The name keeps its underscore in both links: for "_site" at S they are
    // "S/relationships/_site" and "S/_site". Only the key under which generateRelationships()
    // files the result loses it.
    Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
    links->set("self", selfLink + "/relationships/" + name);
    links->set("related", selfLink + "/" + name);
    Poco::JSON::Object::Ptr relationship = new Poco::JSON::Object;
    relationship->set("links", links);
    return relationship;
}

}  // namespace

// The documents that the links name, found collection by collection as the walk over the
// links in their order meets each collection: one find brings every document of that
// collection that the links from there on name. A link that is no sub-document with string
// "id" and "type" is left to the walk, which fails on it where it stands.
class JsonApiHelper::LinkedDocuments
{
public:
    // Sends no query; the first find() for a collection does. The client is held by reference, so
    // it must outlive this object, and the links must not be null since they are dereferenced
    // unchecked.
    LinkedDocuments(Mongo::PooledClient& client, const std::string& database,
                    std::vector<Poco::MongoDB::Document::Ptr> links)
        : client_(client), database_(database), links_(std::move(links))
    {
    }

    // The index counts the links handed to the constructor and is not range-checked.
    const Poco::MongoDB::Document& link(std::size_t index) const { return *links_[index]; }

    // The document the link at index names, or null when it is not stored (or its id is no
    // object id).
    Poco::MongoDB::Document::Ptr find(std::size_t index)
    {
        // Both get() calls throw when the member is missing or is no string. This is where a
        // malformed link stops the walk, after the links before it have been handled.
        const Poco::MongoDB::Document& link = *links_[index];
        const std::string id = link.get<std::string>("id");
        const std::string type = link.get<std::string>("type");
        if (!DataModel::isObjectIdText(id))
            return nullptr;
        // A new type gets a null entry here, which means "not fetched yet". A collection that was
        // asked and held none of the documents has an empty map instead, so it is not asked again.
        auto& found = byCollection_[type];
        // Fetching from index onwards is enough only because callers walk the links in ascending
        // order. With links to A, B, A, find(0) fetches the A documents of links 0 and 2, find(1)
        // those of B, and find(2) is served from the map. Asking for link 2 first would leave link
        // 0 unfetched and reported as not stored.
        if (!found)
            found = fetch(type, index);
        // The map is keyed by hexId(), which writes lower case, so an id spelled with capitals in
        // the link must be lowered to match.
        const auto document = found->find(Poco::toLower(id));
        return document == found->end() ? nullptr : document->second;
    }

private:
    using ById = std::map<std::string, Poco::MongoDB::Document::Ptr>;

    // Gathers the ids of all well-formed links of this type from the given index on and asks for
    // them in one go. It returns a map even when nothing was found, since find() reads a null
    // pointer as "not fetched yet".
    std::unique_ptr<ById> fetch(const std::string& type, std::size_t from)
    {
        std::vector<Poco::MongoDB::ObjectId::Ptr> ids;
        for (std::size_t i = from; i < links_.size(); ++i)
        {
            const Poco::MongoDB::Document& link = *links_[i];
            // The types are tested before the values are read, because get() would throw here on a
            // malformed link that the walk may not have reached yet.
            if (!link.isType<std::string>("id") || !link.isType<std::string>("type") ||
                link.get<std::string>("type") != type)
                continue;
            const std::string id = link.get<std::string>("id");
            if (DataModel::isObjectIdText(id))
                ids.push_back(DataModel::toObjectId(id));
        }
        auto found = std::make_unique<ById>();
        for (const auto& document : client_.findByIds(database_, type, ids))
        {
            // hexId() would throw on an "_id" of another type; such a document is left out and its
            // link then counts as not stored.
            if (document->isType<Poco::MongoDB::ObjectId::Ptr>("_id"))
                found->emplace(hexId(*document), document);
        }
        return found;
    }

    Mongo::PooledClient& client_;
    std::string database_;
    std::vector<Poco::MongoDB::Document::Ptr> links_;
    // The documents fetched so far, by collection name and then by lower-case id. A null value
    // exists only between its creation in find() and the end of fetch().
    std::map<std::string, std::unique_ptr<ById>> byCollection_;
};

const std::string JsonApiHelper::notFound = "Object not found in db";

// The reason for a refusal is dropped. Callers treat the name as a place without documents:
// findDocument() answers 404, collectResources() an empty list, and listDocuments() adds no ids.
bool JsonApiHelper::isAcceptableDatabase(const std::string& database)
{
    std::string reason;
    return DataModel::Cfg::Database::isAcceptableName(database, reason);
}

// Joins the parts with slashes. The last part need not be an id: findDocument() passes
// "{key:value}" to point an error at a lookup by another field.
std::string JsonApiHelper::resourceLink(const std::string& database, const std::string& collection,
                                        const std::string& id) const
{
    return linkBase() + "/" + database + "/" + collection + "/" + id;
}

Poco::JSON::Object::Ptr JsonApiHelper::documentToJson(const Poco::MongoDB::Document::Ptr& document)
{
    return DataModel::BsonToJson::attributesToJson(document);
}

Poco::JSON::Array::Ptr JsonApiHelper::arrayToJson(const Poco::MongoDB::Array::Ptr& array)
{
    return DataModel::BsonToJson::attributeArrayToJson(array);
}

// Goes by element names alone and does not look at the values, so a null link or an empty list
// also gets its relationship. A field "_site" appears under the key "site"; fields without the
// underscore are left to the attributes.
Poco::JSON::Object::Ptr JsonApiHelper::generateRelationships(
    const Poco::MongoDB::Document::Ptr& stored, std::string selfLink)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    std::vector<std::string> names;
    stored->elementNames(names);
    for (const std::string& name : names)
    {
        // The study document's fence is the study lock's bookkeeping, no link.
        if (name == "_id" || name.empty() || name[0] != '_' ||
            name == DataModel::Cfg::HeldStudyLock::fenceEpochField ||
            name == DataModel::Cfg::HeldStudyLock::fenceHolderField)
            continue;
        result->set(name.substr(1), relationshipOf(selfLink, name));
    }
    return result;
}

// Fills the caller's object and hands back the id, so that the caller can build further links from
// it. Throws through hexId() when the stored document has no object id as "_id". The
// "audit-entries" relationship is set last and replaces one made from a stored field;
// generateRelation() serves it from the "audit-log" collection.
void JsonApiHelper::buildResource(const std::string& database, const std::string& collection,
                                  const Poco::MongoDB::Document::Ptr& stored,
                                  Poco::JSON::Object& data, std::string& id)
{
    id = hexId(*stored);
    const std::string self = resourceLink(database, collection, id);
    data.set("type", collection);
    data.set("id", id);
    data.set("attributes", documentToJson(stored));
    Poco::JSON::Object::Ptr relationships = generateRelationships(stored, self);
    // Every resource shows its audit entries, also without a stored element of them.
    relationships->set("audit-entries", relationshipOf(self, "_audit-entries"));
    data.set("relationships", relationships);
    data.set("links", selfLinks(self));
}

// Succeeds only when exactly one document matches, and sets stored only then. Otherwise a 404 is
// recorded, with one title for no match and another for several.
bool JsonApiHelper::findDocument(Mongo::PooledClient& client, const std::string& database,
                                 const std::string& collection, const std::string& key,
                                 const std::string& value, Poco::MongoDB::Document::Ptr& stored)
{
    const bool byId = key == "_id";
    // The resource the error points to. A lookup by "_id" gives the ordinary resource link; key
    // "name" with value "S1" ends the link in "{name:S1}".
    const std::string pointer =
        byId ? resourceLink(database, collection, value)
             : resourceLink(database, collection, "{" + key + ":" + value + "}");
    std::vector<Poco::MongoDB::Document::Ptr> found;
    Poco::MongoDB::Document selector;
    // When the selector is refused (database name not acceptable, or "_id" value no object id) no
    // query is sent, and the empty result below becomes the same 404 as for an unknown document.
    if (keySelector(database, key, value, selector))
    {
        Mongo::FindOptions options;
        options.limit = 2;  // enough to tell one match from several
        found = client.find(database, collection, selector, options);
    }
    if (found.size() != 1)
    {
        setError(404, found.empty() ? notFound : kMultiple, pointer);
        return false;
    }
    stored = found.front();
    return true;
}

// Works on a client the caller already holds and has neither guarded() nor reset() of its own:
// exceptions reach the caller, and a 404 from findDocument() stays recorded until the caller
// resets it. data and id are untouched on a false return.
bool JsonApiHelper::generateDocument(Mongo::PooledClient& client, const std::string& database,
                                     const std::string& collection, const std::string& key,
                                     const std::string& value, Poco::JSON::Object& data,
                                     std::string& id)
{
    Poco::MongoDB::Document::Ptr stored;
    if (!findDocument(client, database, collection, key, value, stored))
        return false;
    buildResource(database, collection, stored, data, id);
    return true;
}

// The temporary client lives until the end of the full expression, so it stays valid for the whole
// call.
bool JsonApiHelper::generateDocument(const std::string& database, const std::string& collection,
                                     const std::string& key, const std::string& value,
                                     Poco::JSON::Object& data, std::string& id)
{
    return generateDocument(*newClient(), database, collection, key, value, data, id);
}

bool JsonApiHelper::generateDocumentByKeyValue(const std::string& database,
                                               const std::string& collection,
                                               const std::string& key, const std::string& value)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       reset();
                       Poco::MongoDB::Document::Ptr stored;
                       if (!findDocument(*newClient(), database, collection, key, value, stored))
                           return false;
                       answerWith(database, collection, stored);
                       return true;
                   });
}

// Expects a document prepared by reset(). Besides the reply it records in answered which stored
// document the reply shows, sharing the pointer. The self link stands twice, once in the resource
// and once at the top of the reply.
void JsonApiHelper::answerWith(const std::string& database, const std::string& collection,
                               const Poco::MongoDB::Document::Ptr& stored)
{
    Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
    std::string id;
    buildResource(database, collection, stored, *data, id);
    document->set("data", data);
    document->set("links", selfLinks(resourceLink(database, collection, id)));
    answered = {database, collection, stored};
}

// Sets "data" to an empty array and appends each resource as finished text to listed, so document
// alone does not hold the resources. An unacceptable database name and a selector without matches
// both succeed with an empty list; there is no 404 here.
bool JsonApiHelper::collectResources(const std::string& database, const std::string& collection,
                                     const Poco::MongoDB::Document& selector)
{
    document->set("data", Poco::JSON::Array::Ptr(new Poco::JSON::Array));
    if (!isAcceptableDatabase(database))
        return true;
    // Where a resource stands in the reply: in the "data" array of the top object.
    const unsigned int step =
        settings.jsonIndent < 0 ? 0u : static_cast<unsigned>(settings.jsonIndent);
    std::ostringstream text;  // one stream for every resource: making one costs more than its text
    newClient()->findEach(
        database, collection, selector,
        [&](const Poco::MongoDB::Document::Ptr& found)
        {
            Poco::JSON::Object item;
            std::string id;
            buildResource(database, collection, found, item, id);
            // Empties the reused stream; otherwise each entry of listed would begin with the text
            // of the resources before it.
            text.str(std::string());
            // The first number is the indent of the resource's members, the second the step per
            // level. With jsonIndent 2 the members stand at 3 * 2 = 6 and the closing brace at 4,
            // as they would inside the array of the top object.
            item.stringify(text, 3 * step, static_cast<int>(step));
            listed.push_back(text.str());
        },
        Mongo::FindOptions::inIdOrder());
    return true;
}

// The empty selector matches every document of the collection.
bool JsonApiHelper::generateCollection(const std::string& database, const std::string& collection)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       reset();
                       if (!collectResources(database, collection, Poco::MongoDB::Document()))
                           return false;
                       document->set("links",
                                     selfLinks(linkBase() + "/" + database + "/" + collection));
                       return true;
                   });
}

bool JsonApiHelper::generateRelation(const std::string& database, const std::string& collection,
                                     const std::string& id, const std::string& relation)
{
    // Audit entries are not read from a field of the resource: they are the "audit-log" documents
    // whose "_link" carries this id. The collection plays no part in that search, and an id
    // without entries gives an empty list instead of a 404.
    if (relation == "_audit-entries")
        return generateLinkedCollection(database, "audit-log", id);
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            const std::string self = resourceLink(database, collection, id) + "/" + relation;
            // One client serves both steps and is kept in a variable because LinkedDocuments
            // refers to it while the links are followed.
            const std::unique_ptr<Mongo::PooledClient> client = newClient();
            Poco::MongoDB::Document::Ptr stored;
            // The order matters: renderLinkage() dereferences the relation's element, and
            // findRelation() is what makes sure it exists.
            if (!findRelation(*client, database, collection, id, relation, self, stored) ||
                !renderLinkage(*client, database, *stored, relation))
                return false;
            document->set("links", selfLinks(self));
            return true;
        });
}

// Fetches just the relation's field of the one document with this id. Each failure is a 404 that
// points at self, the relation's own link. stored is already set when the relation itself turns
// out to be missing, so it must not be used after a false return.
bool JsonApiHelper::findRelation(Mongo::PooledClient& client, const std::string& database,
                                 const std::string& collection, const std::string& id,
                                 const std::string& relation, const std::string& self,
                                 Poco::MongoDB::Document::Ptr& stored)
{
    std::vector<Poco::MongoDB::Document::Ptr> found;
    Poco::MongoDB::Document selector;
    if (keySelector(database, "_id", id, selector))
    {
        Mongo::FindOptions options;
        options.projection = projectionOf(relation);
        options.limit = 2;
        found = client.find(database, collection, selector, options);
    }
    if (found.size() != 1)
    {
        setError(404, found.empty() ? notFound : kMultiple, self);
        return false;
    }
    stored = found.front();
    // isNull() tests for an absent element. A field that is present with a BSON null passes and
    // becomes "data": null in renderLinkage(). A name without the leading underscore is an
    // attribute, so it is refused even when stored; the test for an empty name comes before its
    // first character is read.
    if (stored->get(relation).isNull() || relation.empty() || relation[0] != '_')
    {
        setError(404, "Relation not found in db", self);
        return false;
    }
    return true;
}

// The stored BSON type decides the form of "data": one resource for a sub-document, a list for an
// array, null for null. The relation must exist in stored.
bool JsonApiHelper::renderLinkage(Mongo::PooledClient& client, const std::string& database,
                                  const Poco::MongoDB::Document& stored,
                                  const std::string& relation)
{
    switch (stored.get(relation)->type())
    {
        case kBsonDocument:
            return renderLinkedResource(client, database,
                                        stored.get<Poco::MongoDB::Document::Ptr>(relation));
        case kBsonArray:
            return renderLinkedResources(client, database,
                                         *stored.get<Poco::MongoDB::Array::Ptr>(relation));
        case kBsonNull:
            document->set("data", Poco::Dynamic::Var());
            return true;
        default:
            return true;  // no linkage: the reply holds its links only
    }
}

// Handles the single link as a list of one, at index 0. "data" is set only once the linked
// document has been found and rendered.
bool JsonApiHelper::renderLinkedResource(Mongo::PooledClient& client, const std::string& database,
                                         const Poco::MongoDB::Document::Ptr& link)
{
    LinkedDocuments linked(client, database, {link});
    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
    if (!linkedResource(linked, database, 0, *item))
        return false;
    document->set("data", item);
    return true;
}

bool JsonApiHelper::renderLinkedResources(Mongo::PooledClient& client, const std::string& database,
                                          const Poco::MongoDB::Array& list)
{
    // Numeric names by value, so "10" follows "9" and the written order holds.
    const Poco::MongoDB::Document& elements = list;
    // Elements that are no sub-documents are left out, so an index into links is not the element's
    // name: with a string at "1" between links at "0" and "2", the link of "2" has index 1.
    std::vector<Poco::MongoDB::Document::Ptr> links;
    for (const std::string& element : DataModel::orderedElementNames(elements))
    {
        if (elements.get(element)->type() == kBsonDocument)
            links.push_back(elements.get<Poco::MongoDB::Document::Ptr>(element));
    }
    // Makes the cost depend on the collections named, not on the links: twenty links into one
    // collection take one find.
    LinkedDocuments linked(client, database, links);
    Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
    // Must run upwards from 0, because LinkedDocuments fetches only from the current link onwards.
    for (std::size_t i = 0; i < links.size(); ++i)
    {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        // The first link whose document is not stored ends the whole reply with a 404; the items
        // made so far are dropped, as "data" is set only after the loop.
        if (!linkedResource(linked, database, i, *item))
            return false;
        items->add(item);
    }
    document->set("data", items);
    return true;
}

// Renders the document that one link names, using the link's "type" as its collection within the
// same database. When it is not stored, the error points at the linked resource, so the client
// learns which link leads nowhere.
bool JsonApiHelper::linkedResource(LinkedDocuments& linked, const std::string& database,
                                   std::size_t index, Poco::JSON::Object& item)
{
    const Poco::MongoDB::Document& link = linked.link(index);
    const Poco::MongoDB::Document::Ptr related = linked.find(index);
    const std::string type = link.get<std::string>("type");
    if (!related)
    {
        setError(404, notFound, resourceLink(database, type, link.get<std::string>("id")));
        return false;
    }
    std::string relatedId;
    buildResource(database, type, related, item, relatedId);
    return true;
}

// Finds the documents whose "_link" names the given id. The id is compared as the string it is,
// without conversion to an object id, and the result goes through collectResources(), so no match
// is an empty list.
bool JsonApiHelper::generateLinkedCollection(const std::string& database,
                                             const std::string& collection, const std::string& id)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       reset();
                       Poco::MongoDB::Document selector;
                       selector.add("_link.id", id);
                       return collectResources(database, collection, selector);
                   });
}

// Collects one document from each listed database: the one in collection type whose field type
// equals the database's name. For type "study" and database "s1" that is the "study" document of
// "s1" with study = "s1". Databases missing from studies are skipped, and so are entries of
// studies for which no database exists.
bool JsonApiHelper::generateCollectionByMap(const std::string& type,
                                            const std::map<std::string, std::string>& studies)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            // Kept apart from the reply until the end, so that the reset() after the loop does not
            // take the collected resources with it.
            Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
            const std::unique_ptr<Mongo::PooledClient> client = newClient();
            // Names only (with sizes, the server would add up every database for the list),
            // through the driver's retried listing.
            for (const std::string& name : client->listDatabaseNames())
            {
                const auto study = studies.find(name);
                if (study == studies.end())
                    continue;
                Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
                std::string id;
                if (!generateDocument(*client, name, type, type, name, *item, id))
                {
                    // A database without exactly one such document is logged and left out, so that
                    // it does not spoil the list for the others.
                    logger.warning(Poco::format("Incompatible 'redirect' collection : %s", name));
                    continue;
                }
                // getObject() returns a pointer to the object held in item, so the value set here
                // shows up in the resource. The value is the text that studies maps the database
                // name to.
                item->getObject("attributes")->set("can-change", study->second);
                data->add(item);
            }
            reset();  // drops the 404 a skipped database left
            document->set("data", data);
            document->set("links", selfLinks(linkBase()));
            return true;
        });
}

// Appends to names without clearing it. An unacceptable database name succeeds and adds nothing.
bool JsonApiHelper::listCollections(const std::string& database, std::vector<std::string>& names)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            if (!isAcceptableDatabase(database))
                return true;
            const Poco::MongoDB::Document::Ptr reply = newClient()->listCollections(database);
            Poco::MongoDB::Document::Ptr cursor =
                reply->get<Poco::MongoDB::Document::Ptr>("cursor");
            // Checked first because get() would throw on a missing element; this way the cause is
            // logged and the method returns false.
            if (!cursor->exists("firstBatch"))
            {
                logger.error("Failed to locate 'firstBatch' in collectionList response");
                return false;
            }
            const Poco::MongoDB::Array::Ptr batch =
                cursor->get<Poco::MongoDB::Array::Ptr>("firstBatch");
            std::vector<std::string> elements;
            batch->elementNames(elements);
            for (const std::string& element : elements)
            {
                const std::string name =
                    batch->Document::get<Poco::MongoDB::Document::Ptr>(element)->get<std::string>(
                        "name");
                // rfind() with position 0 can match only at the start, so this is a prefix test:
                // "old-patient" is left out, "threshold-old-x" is kept.
                if (name.rfind("old-", 0) != 0)
                    names.push_back(name);
            }
            return true;
        });
}

// Appends the ids of the documents that match query. There is no reset() here, so a reply already
// built stays as it is; the same holds for listLinkedIds() and listLinks().
bool JsonApiHelper::listDocuments(const std::string& database, const std::string& collection,
                                  std::vector<std::string>& ids,
                                  const Poco::MongoDB::Document& query)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            if (isAcceptableDatabase(database))
            {
                Mongo::FindOptions options;
                options.projection = projectionOf("_id");
                for (const auto& found : newClient()->find(database, collection, query, options))
                    ids.push_back(hexId(*found));
            }
            // "%?i" accepts an integer of whatever width size() returns, where a fixed specifier
            // would have to match it. The count covers all of ids, including what the caller had
            // in it before.
            logger.information(Poco::format("Cursor '%s/%s' {%s} %?i", database, collection,
                                            query.toString(), ids.size()));
            return true;
        });
}

// Returns false when the relation's name is refused. A malformed id, an unknown document and a
// relation that holds no list all return true and add nothing, so the caller can't tell them
// apart.
bool JsonApiHelper::listLinkedIds(const std::string& database, const std::string& collection,
                                  const std::string& id, const std::string& relation,
                                  std::vector<std::string>& ids)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       using Poco::MongoDB::Array;
                       using Poco::MongoDB::Document;
                       Document selector;
                       if (!checkRelationName(relation))
                           return false;
                       if (!keySelector(database, "_id", id, selector))
                           return true;
                       const Document::Ptr stored = newClient()->findOne(
                           database, collection, selector, projectionOf(relation));
                       if (stored)
                           appendLinkedIds(*stored, relation, ids);
                       return true;
                   });
}

// Adds one entry for each document found, in the order found, with an empty list when the document
// has no links under the relation.
bool JsonApiHelper::listLinks(const std::string& database, const std::string& collection,
                              const Poco::MongoDB::Document& query, const std::string& relation,
                              std::vector<ListedLinks>& found)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            if (!checkRelationName(relation))
                return false;
            if (!isAcceptableDatabase(database))
                return true;
            Mongo::FindOptions options;
            options.projection = projectionOf(relation);
            for (const auto& stored : newClient()->find(database, collection, query, options))
            {
                found.push_back({hexId(*stored), {}});
                // Fills the entry in place, right after it was added, so back() is the entry of
                // this document.
                appendLinkedIds(*stored, relation, found.back().linked);
            }
            return true;
        });
}

// The gate in front of lookups by key: false means that nothing can match and no query should be
// sent, and selector is then unchanged. Callers choose what that means: a 404 in findDocument()
// and findRelation(), an empty list in listLinkedIds().
bool JsonApiHelper::keySelector(const std::string& database, const std::string& key,
                                const std::string& value, Poco::MongoDB::Document& selector)
{
    if (!isAcceptableDatabase(database) || (key == "_id" && !DataModel::isObjectIdText(value)))
        return false;
    // Documents hold "_id" as an object id, which a string would never equal, so the text is
    // converted; the check above has made sure it can be. Other keys are compared as strings: key
    // "name" and value "S1" give { name: "S1" }.
    if (key == "_id")
        selector.add(key, DataModel::toObjectId(value));
    else
        selector.add(key, value);
    return true;
}
