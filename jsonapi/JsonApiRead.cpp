#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/MongoDB/ObjectId.h>

#include "datamodel/BsonToJson.h"
#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/ObjectId.h"
#include "jsonapi/JsonApiHelper.h"
#include "mongo/MongoClient.h"

namespace
{
const std::string kMultiple = "Multiple objects found for given id";

constexpr int kBsonDocument = Poco::MongoDB::ElementTraits<Poco::MongoDB::Document::Ptr>::TypeId;
constexpr int kBsonArray = Poco::MongoDB::ElementTraits<Poco::MongoDB::Array::Ptr>::TypeId;
constexpr int kBsonNull = Poco::MongoDB::ElementTraits<Poco::MongoDB::NullValue>::TypeId;

std::string hexId(const Poco::MongoDB::Document& document)
{
    return document.get<Poco::MongoDB::ObjectId::Ptr>("_id")->toString();
}

Poco::MongoDB::Document::Ptr projectionOf(const std::string& field)
{
    Poco::MongoDB::Document::Ptr projection = new Poco::MongoDB::Document;
    projection->add(field, static_cast<Poco::Int32>(1));
    return projection;
}

Poco::JSON::Object::Ptr selfLinks(const std::string& self)
{
    Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
    links->set("self", self);
    return links;
}
}  // namespace

const std::string JsonApiHelper::notFound = "Object not found in db";

bool JsonApiHelper::isAcceptableDatabase(const std::string& database)
{
    std::string reason;
    return DataModel::Cfg::Database::isAcceptableName(database, reason);
}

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

Poco::JSON::Object::Ptr JsonApiHelper::generateRelationships(
    const Poco::MongoDB::Document::Ptr& stored, std::string selfLink)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    std::vector<std::string> names;
    stored->elementNames(names);
    for (const std::string& name : names)
    {
        if (name == "_id" || name.empty() || name[0] != '_')
            continue;
        Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
        links->set("self", selfLink + "/relationships/" + name);
        links->set("related", selfLink + "/" + name);
        Poco::JSON::Object::Ptr relationship = new Poco::JSON::Object;
        relationship->set("links", links);
        result->set(name.substr(1), relationship);
    }
    return result;
}

bool JsonApiHelper::generateDocument(Mongo::MongoClient& client, const std::string& database,
                                     const std::string& collection, const std::string& key,
                                     const std::string& value, Poco::JSON::Object& data,
                                     std::string& id)
{
    const bool byId = key == "_id";
    const std::string pointer =
        byId ? resourceLink(database, collection, value)
             : resourceLink(database, collection, "{" + key + ":" + value + "}");
    std::vector<Poco::MongoDB::Document::Ptr> found;
    Poco::MongoDB::Document selector;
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

    Poco::MongoDB::Document::Ptr stored = found.front();
    // Every resource shows its audit entries; the element lives in memory only.
    stored->add("_audit-entries", Poco::MongoDB::Array::Ptr(new Poco::MongoDB::Array));
    id = hexId(*stored);
    const std::string self = resourceLink(database, collection, id);
    data.set("type", collection);
    data.set("id", id);
    data.set("attributes", documentToJson(stored));
    data.set("relationships", generateRelationships(stored, self));
    data.set("links", selfLinks(self));
    return true;
}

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
                       Poco::JSON::Object::Ptr data = new Poco::JSON::Object;
                       std::string id;
                       if (!generateDocument(database, collection, key, value, *data, id))
                           return false;
                       document->set("data", data);
                       document->set("links", selfLinks(resourceLink(database, collection, id)));
                       return true;
                   });
}

bool JsonApiHelper::collectResources(const std::string& database, const std::string& collection,
                                     const Poco::MongoDB::Document& selector,
                                     Poco::JSON::Array& data)
{
    if (!isAcceptableDatabase(database))
        return true;
    const std::unique_ptr<Mongo::MongoClient> client = newClient();
    Mongo::FindOptions options;
    options.projection = projectionOf("_id");
    for (const auto& found : client->find(database, collection, selector, options))
    {
        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
        std::string id;
        if (!generateDocument(*client, database, collection, "_id", hexId(*found), *item, id))
            return false;
        data.add(item);
    }
    return true;
}

bool JsonApiHelper::generateCollection(const std::string& database, const std::string& collection)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
            if (!collectResources(database, collection, Poco::MongoDB::Document(), *data))
                return false;
            document->set("data", data);
            document->set("links", selfLinks(linkBase() + "/" + database + "/" + collection));
            return true;
        });
}

bool JsonApiHelper::buildRelated(Mongo::MongoClient& client, const std::string& database,
                                 const Poco::MongoDB::Document& link, Poco::JSON::Object& item)
{
    const std::string relatedId = link.get<std::string>("id");
    const std::string relatedType = link.get<std::string>("type");
    std::string id;
    return generateDocument(client, database, relatedType, "_id", relatedId, item, id);
}

bool JsonApiHelper::generateRelation(const std::string& database, const std::string& collection,
                                     const std::string& id, const std::string& relation)
{
    if (relation == "_audit-entries")
        return generateLinkedCollection(database, "audit-log", id);
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            const std::string self = resourceLink(database, collection, id) + "/" + relation;
            std::vector<Poco::MongoDB::Document::Ptr> found;
            const std::unique_ptr<Mongo::MongoClient> client = newClient();
            Poco::MongoDB::Document selector;
            if (keySelector(database, "_id", id, selector))
            {
                Mongo::FindOptions options;
                options.projection = projectionOf(relation);
                options.limit = 2;
                found = client->find(database, collection, selector, options);
            }
            if (found.size() != 1)
            {
                setError(404, found.empty() ? notFound : kMultiple, self);
                return false;
            }

            const Poco::MongoDB::Document& stored = *found.front();
            if (stored.get(relation).isNull() || relation.empty() || relation[0] != '_')
            {
                setError(404, "Relation not found in db", self);
                return false;
            }
            std::vector<std::string> names;
            stored.elementNames(names);
            for (const std::string& name : names)
            {
                if (name == "_id" || name.empty() || name[0] != '_')
                    continue;
                const int type = stored.get(name)->type();
                if (type == kBsonDocument)
                {
                    Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
                    if (!buildRelated(*client, database,
                                      *stored.get<Poco::MongoDB::Document::Ptr>(name), *item))
                        return false;
                    document->set("data", item);
                }
                else if (type == kBsonArray)
                {
                    const Poco::MongoDB::Document& links =
                        *stored.get<Poco::MongoDB::Array::Ptr>(name);
                    Poco::JSON::Array::Ptr items = new Poco::JSON::Array;
                    // Numeric names by value, so "10" follows "9" and the written order holds.
                    for (const std::string& element : DataModel::orderedElementNames(links))
                    {
                        if (links.get(element)->type() != kBsonDocument)
                            continue;
                        Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
                        if (!buildRelated(*client, database,
                                          *links.get<Poco::MongoDB::Document::Ptr>(element), *item))
                            return false;
                        items->add(item);
                    }
                    document->set("data", items);
                }
                else if (type == kBsonNull)
                {
                    document->set("data", Poco::Dynamic::Var());
                }
            }
            document->set("links", selfLinks(self));
            return true;
        });
}

bool JsonApiHelper::generateLinkedCollection(const std::string& database,
                                             const std::string& collection, const std::string& id)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       reset();
                       Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
                       Poco::MongoDB::Document selector;
                       selector.add("_link.id", id);
                       if (!collectResources(database, collection, selector, *data))
                           return false;
                       document->set("data", data);
                       return true;
                   });
}

bool JsonApiHelper::generateCollectionByMap(const std::string& type,
                                            const std::map<std::string, std::string>& studies)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            Poco::JSON::Array::Ptr data = new Poco::JSON::Array;
            const std::unique_ptr<Mongo::MongoClient> client = newClient();
            Poco::MongoDB::Document command;
            command.add("listDatabases", static_cast<Poco::Int32>(1));
            const Poco::MongoDB::Document::Ptr reply = client->runCommand("admin", command);
            const Poco::MongoDB::Array::Ptr databases =
                reply->get<Poco::MongoDB::Array::Ptr>("databases");
            std::vector<std::string> names;
            databases->elementNames(names);
            for (const std::string& element : names)
            {
                const std::string name =
                    databases->Document::get<Poco::MongoDB::Document::Ptr>(element)
                        ->get<std::string>("name");
                const auto study = studies.find(name);
                if (study == studies.end())
                    continue;
                Poco::JSON::Object::Ptr item = new Poco::JSON::Object;
                std::string id;
                if (!generateDocument(*client, name, type, type, name, *item, id))
                {
                    logger.warning(Poco::format("Incompatible 'redirect' collection : %s", name));
                    continue;
                }
                item->getObject("attributes")->set("can-change", study->second);
                data->add(item);
            }
            reset();  // drops the 404 a skipped database left
            document->set("data", data);
            document->set("links", selfLinks(linkBase()));
            return true;
        });
}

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
                if (name.rfind("old-", 0) != 0)
                    names.push_back(name);
            }
            return true;
        });
}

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
            logger.information(Poco::format("Cursor '%s/%s' {%s} %?i", database, collection,
                                            query.toString(), ids.size()));
            return true;
        });
}

bool JsonApiHelper::keySelector(const std::string& database, const std::string& key,
                                const std::string& value, Poco::MongoDB::Document& selector)
{
    if (!isAcceptableDatabase(database) || (key == "_id" && !DataModel::isObjectIdText(value)))
        return false;
    if (key == "_id")
        selector.add(key, DataModel::toObjectId(value));
    else
        selector.add(key, value);
    return true;
}
