#include "jsonapi/JsonApiHelper.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/RegularExpression.h>

#include <algorithm>
#include <exception>
#include <set>
#include <sstream>

#include "datamodel/AuditEntry.h"
#include "datamodel/BsonToJson.h"
#include "datamodel/Database.h"
#include "datamodel/Link.h"
#include "datamodel/MongoConnection.h"
#include "datamodel/ObjectId.h"
#include "datamodel/Status.h"
#include "datamodel/StudyInfo.h"
#include "mongo/MongoClient.h"

namespace
{
const std::string kContentType = "application/vnd.api+json";
const std::string kTransportSecurity = "max-age=31536000;includeSubDomains";
const std::string kNotFound = "Object not found in db";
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

// A study database name from outside input must not pick an arbitrary database.
bool isAcceptableDatabase(const std::string& database)
{
    std::string reason;
    return DataModel::Cfg::Database::isAcceptableName(database, reason);
}

const std::string kUnprocessable = "UNPROCESSABLE ENTITY: ";
// Deeper bodies are refused before they are converted, so that recursion stays bounded.
constexpr int kMaxBodyDepth = 64;

using Struct = Poco::Dynamic::Struct<std::string>;
using Vector = std::vector<Poco::Dynamic::Var>;

bool isContainer(const Poco::Dynamic::Var& value)
{
    return value.type() == typeid(Struct) || value.type() == typeid(Vector);
}

// The deepest level of nested objects and arrays below the container value, which lies at depth;
// scalars add no level.
int depthOf(const Poco::Dynamic::Var& value, int depth)
{
    if (depth > kMaxBodyDepth)
        return depth;
    int deepest = depth;
    const auto descend = [&](const Poco::Dynamic::Var& inner)
    {
        if (isContainer(inner))
            deepest = std::max(deepest, depthOf(inner, depth + 1));
    };
    if (value.type() == typeid(Struct))
    {
        for (const auto& [name, member] : value.extract<Struct>())
            descend(member);
    }
    else
    {
        for (const auto& element : value.extract<Vector>())
            descend(element);
    }
    return deepest;
}

// Attribute names MongoDB would read as operators or paths, or that would change the id.
std::string refusedAttributeName(const Poco::Dynamic::Var& value, bool topLevel)
{
    if (value.type() == typeid(Vector))
    {
        for (const auto& element : value.extract<Vector>())
        {
            const std::string refused = refusedAttributeName(element, false);
            if (!refused.empty())
                return refused;
        }
    }
    if (value.type() != typeid(Struct))
        return "";
    for (const auto& [name, member] : value.extract<Struct>())
    {
        if ((!name.empty() && name[0] == '$') || name.find('.') != std::string::npos ||
            name.find('\0') != std::string::npos || (topLevel && name == "_id"))
            return name;
        const std::string refused = refusedAttributeName(member, false);
        if (!refused.empty())
            return refused;
    }
    return "";
}

// The JSON parser holds every integer as a 64-bit value; one that fits is taken as 32-bit.
bool fitsInt32(const Poco::Dynamic::Var& value)
{
    try
    {
        value.convert<Poco::Int32>();
        return true;
    }
    catch (const Poco::RangeException&)
    {
        return false;
    }
}

// Appends one JSON value. Integers wider than 32 bits are refused: inside objects with the
// range-checked conversion's range error, inside arrays with a type error.
template <typename Container>
void appendValue(Container& target, const std::string& name, const Poco::Dynamic::Var& value,
                 bool inArray)
{
    if (value.isBoolean())
    {
        target.add(name, value.extract<bool>());
    }
    else if (value.isNumeric())
    {
        if (!value.isInteger())
            target.add(name, value.convert<double>());
        else if (value.type() == typeid(int))
            target.add(name, static_cast<Poco::Int32>(value.extract<int>()));
        else if (inArray && !fitsInt32(value))
            target.add(name, static_cast<Poco::Int32>(value.extract<int>()));  // a type error
        else
            target.add(name, value.convert<Poco::Int32>());  // range-checked
    }
    else if (value.isString())
    {
        target.add(name, value.extract<std::string>());
    }
    else if (value.type() == typeid(Struct))
    {
        Poco::MongoDB::Document::Ptr document = new Poco::MongoDB::Document;
        JsonApiHelper::structToDocument(value.extract<Struct>(), *document);
        target.add(name, document);
    }
    else if (value.type() == typeid(Vector))
    {
        Poco::MongoDB::Array::Ptr array = new Poco::MongoDB::Array;
        JsonApiHelper::vectorToArray(value.extract<Vector>(), *array);
        target.add(name, array);
    }
    else if (value.isEmpty())
    {
        target.add(name, Poco::MongoDB::NullValue());
    }
}

// Attributes no audit entry records.
const std::set<std::string> kUnaudited = {"number",         "edc-information", "execution-time",
                                          "reference-time", "sequence",        "can-change"};
// What an absent or null attribute reads as in the update comparison.
const std::string kAbsent = " ";

Poco::Dynamic::Var toJsonValue(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(Struct))
    {
        Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
        for (const auto& [name, member] : value.extract<Struct>())
            object->set(name, toJsonValue(member));
        return object;
    }
    if (value.type() == typeid(Vector))
    {
        Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
        for (const auto& element : value.extract<Vector>())
            array->add(toJsonValue(element));
        return array;
    }
    return value;
}

// The text of an attribute value, from a request body or from a stored resource alike: a string
// as it is, objects and arrays as compact JSON, other values by the library's conversion; empty
// for null.
std::string valueText(const Poco::Dynamic::Var& value)
{
    if (value.isEmpty())
        return "";
    if (value.isString())
        return value.extract<std::string>();
    const Poco::Dynamic::Var json = toJsonValue(value);
    if (json.type() == typeid(Poco::JSON::Object::Ptr) ||
        json.type() == typeid(Poco::JSON::Array::Ptr))
    {
        std::ostringstream out;
        Poco::JSON::Stringifier::stringify(json, out, 0);
        return out.str();
    }
    return value.convert<std::string>();
}

Poco::JSON::Object::Ptr selfLinks(const std::string& self)
{
    Poco::JSON::Object::Ptr links = new Poco::JSON::Object;
    links->set("self", self);
    return links;
}
}  // namespace

void JsonApiHelper::Settings::setJsonApiPrefix(const std::string& prefix)
{
    jsonApiPrefix = prefix;
}

void JsonApiHelper::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void JsonApiHelper::Settings::setPort(int newPort)
{
    port = newPort;
}

void JsonApiHelper::Settings::setJsonIndent(int indent)
{
    jsonIndent = indent;
}

std::string JsonApiHelper::exceptionTitle(const std::string& signature, const std::string& what)
{
    return Poco::format("exception [%s]: '%s'", signature, what);
}

template <typename Body>
bool JsonApiHelper::guarded(const char* signature, Body&& body)
{
    try
    {
        return body();
    }
    catch (const Poco::Exception& e)
    {
        setError(500, exceptionTitle(signature, e.displayText()));
    }
    catch (const std::exception& e)
    {
        setError(500, exceptionTitle(signature, e.what()));
    }
    catch (...)
    {
        setError(500, Poco::format("exception [%s]: ...", std::string(signature)));
    }
    return false;
}

JsonApiHelper::JsonApiHelper(const std::string& basePath_, const Settings& settings_)
    : logger(Poco::Logger::get("JsonApiHelper")), settings(settings_), basePath(basePath_)
{
}

JsonApiHelper::~JsonApiHelper() = default;

void JsonApiHelper::reset()
{
    Poco::JSON::Object::Ptr version = new Poco::JSON::Object;
    version->set("version", std::string("1.0"));
    document = new Poco::JSON::Object;
    document->set("jsonapi", version);
    status = 200;
}

Poco::JSON::Object::Ptr JsonApiHelper::newErrorObject(int errorStatus, const std::string& title)
{
    reset();
    status = errorStatus;
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("type", std::to_string(errorStatus));
    error->set("title", title);
    return error;
}

void JsonApiHelper::setErrorObject(const Poco::JSON::Object::Ptr& error)
{
    Poco::JSON::Array::Ptr errors = new Poco::JSON::Array;
    errors->add(error);
    document->set("errors", errors);
}

void JsonApiHelper::setError(const int& errorStatus, const std::string& title)
{
    setErrorObject(newErrorObject(errorStatus, title));
}

void JsonApiHelper::setError(const int& errorStatus, const std::string& title,
                             const std::string& pointer)
{
    Poco::JSON::Object::Ptr error = newErrorObject(errorStatus, title);
    Poco::JSON::Object::Ptr source = new Poco::JSON::Object;
    source->set("pointer", pointer);
    error->set("source", source);
    setErrorObject(error);
}

void JsonApiHelper::setErrorFromStatus(EdcConnector::Status callStatus)
{
    int errorStatus = 500;
    if (callStatus.hasCode(-2))
        errorStatus = 401;
    else if (callStatus.hasCode(-3))
        errorStatus = 403;
    Poco::JSON::Object::Ptr error = newErrorObject(errorStatus, callStatus.getContext());
    error->set("detail", callStatus.getMessage());
    Poco::JSON::Object::Ptr meta = new Poco::JSON::Object;
    meta->set("sender", callStatus.getContext());
    meta->set("status", callStatus.toString());
    meta->set("message", callStatus.getMessage());
    meta->set("debug", callStatus.getDebug());
    error->set("meta", meta);
    setErrorObject(error);
}

std::string JsonApiHelper::render(int indent) const
{
    std::ostringstream out;
    document->stringify(out, indent < 0 ? 0 : static_cast<unsigned int>(indent));
    return out.str();
}

std::string JsonApiHelper::toString() const
{
    return render(0);
}

void JsonApiHelper::send(Poco::Net::HTTPServerResponse& response)
{
    // Rendered before any header goes out: a value without a text form (a stored binary, for
    // instance) turns into a 500 error reply instead of a truncated 200.
    std::string body;
    const bool rendered = guarded(__PRETTY_FUNCTION__,
                                  [&]
                                  {
                                      body = render(settings.jsonIndent);
                                      return true;
                                  });
    if (!rendered)
        body = render(settings.jsonIndent);
    if (!isOk())
        logger.error(toString());

    // HTTP allows neither a body nor chunked framing on a 204; a keep-alive client would read
    // them as the start of the next reply.
    const bool noContent = status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT;
    response.setChunkedTransferEncoding(!noContent);
    response.setContentType(kContentType);
    response.set("Strict-Transport-Security", kTransportSecurity);
    response.setStatus(std::to_string(status));
    std::ostream& out = response.send();
    if (!noContent)
        out << body;
}

std::unique_ptr<Mongo::MongoClient> JsonApiHelper::newClient() const
{
    return std::make_unique<Mongo::MongoClient>(settings.host,
                                                static_cast<unsigned int>(settings.port));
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
        setError(404, found.empty() ? kNotFound : kMultiple, pointer);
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
                setError(404, found.empty() ? kNotFound : kMultiple, self);
                return false;
            }

            const Poco::MongoDB::Document& stored = *found.front();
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

void JsonApiHelper::structToDocument(const Poco::Dynamic::Struct<std::string>& object,
                                     Poco::MongoDB::Document& document)
{
    for (const auto& [name, value] : object)
        appendValue(document, name, value, false);
}

void JsonApiHelper::vectorToArray(const std::vector<Poco::Dynamic::Var>& array,
                                  Poco::MongoDB::Array& target)
{
    for (std::size_t index = 0; index < array.size(); ++index)
        appendValue(target, std::to_string(index), array[index], true);
}

bool JsonApiHelper::identifierToDocument(const Poco::Dynamic::Struct<std::string>& identifier,
                                         Poco::MongoDB::Document& document)
{
    if (!identifier.contains("id"))
    {
        setError(500, kUnprocessable + "missing mandatory field 'data.id'");
        return false;
    }
    if (!identifier.contains("type"))
    {
        setError(500, kUnprocessable + "missing mandatory field 'data.type'");
        return false;
    }
    structToDocument(identifier, document);
    return true;
}

bool JsonApiHelper::relationshipToDocument(const std::string& field,
                                           const Poco::Dynamic::Struct<std::string>& relationship,
                                           Poco::MongoDB::Document& document)
{
    if (!relationship.contains("data"))
    {
        setError(500, kUnprocessable + "missing mandatory field 'data'");
        return false;
    }
    const Poco::Dynamic::Var& data = relationship["data"];
    if (data.type() == typeid(Struct))
    {
        Poco::MongoDB::Document::Ptr link = new Poco::MongoDB::Document;
        if (!identifierToDocument(data.extract<Struct>(), *link))
            return false;
        document.add(field, link);
    }
    else if (data.type() == typeid(Vector))
    {
        Poco::MongoDB::Array::Ptr links = new Poco::MongoDB::Array;
        const Vector& identifiers = data.extract<Vector>();
        for (std::size_t index = 0; index < identifiers.size(); ++index)
        {
            Poco::MongoDB::Document::Ptr link = new Poco::MongoDB::Document;
            if (!identifierToDocument(identifiers[index].extract<Struct>(), *link))
                return false;
            links->add(std::to_string(index), link);
        }
        document.add(field, links);
    }
    return true;
}

bool JsonApiHelper::bodyToDocument(const Poco::Dynamic::Struct<std::string>& body,
                                   const std::string& collection, Poco::MongoDB::Document& document,
                                   const std::string& expectedId)
{
    if (depthOf(Poco::Dynamic::Var(body), 1) > kMaxBodyDepth)
    {
        setError(500, Poco::format("%sbody nested deeper than %d levels", kUnprocessable,
                                   kMaxBodyDepth));
        return false;
    }
    if (!body.contains("data") || body["data"].type() != typeid(Struct))
    {
        setError(500, kUnprocessable + "missing mandatory field 'data'");
        return false;
    }
    const Struct& data = body["data"].extract<Struct>();

    if (data.contains("id") && expectedId.empty())
    {
        setError(403, "providing an id is not allowed.");
        return false;
    }
    if (data.contains("id") && data["id"].convert<std::string>() != expectedId)
    {
        setError(500, kUnprocessable + "field 'data.id' doesn't match with query");
        return false;
    }
    if (!data.contains("id") && !expectedId.empty())
    {
        setError(500, kUnprocessable + "missing mandatory field 'data.id'");
        return false;
    }

    if (!data.contains("type"))
    {
        setError(500, kUnprocessable + "missing mandatory field 'data.type'");
        return false;
    }
    if (data["type"].convert<std::string>() != collection)
    {
        setError(500, kUnprocessable + "field 'data.type' doesn't match collection name");
        return false;
    }

    if (data.contains("attributes"))
    {
        const Poco::Dynamic::Var& attributes = data["attributes"];
        if (attributes.type() != typeid(Struct))
        {
            setError(500, kUnprocessable + "'data.attributes' MUST be of type object");
            return false;
        }
        const std::string refused = refusedAttributeName(attributes, true);
        if (!refused.empty())
        {
            setError(500,
                     Poco::format("%sattribute name '%s' is not allowed", kUnprocessable, refused));
            return false;
        }
        structToDocument(attributes.extract<Struct>(), document);
    }

    if (!data.contains("relationships"))
        return true;
    const Poco::Dynamic::Var& relationships = data["relationships"];
    if (relationships.type() != typeid(Struct))
    {
        setError(500, kUnprocessable + "'data.relationships' MUST be of type object");
        return false;
    }
    for (const auto& [name, relationship] : relationships.extract<Struct>())
    {
        // "versions" names the one version link of an item; a study keeps its "_versions".
        const std::string field =
            (name == "versions" && collection != "study") ? "_version" : "_" + name;
        // The name becomes a field of the stored document or of "$set": never the id or a path.
        if (field == "_id" || field.find_first_of(std::string(".\0", 2)) != std::string::npos)
        {
            setError(500,
                     Poco::format("%srelationship name '%s' is not allowed", kUnprocessable, name));
            return false;
        }
        if (!relationshipToDocument(field, relationship.extract<Struct>(), document))
            return false;
    }
    return true;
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

bool JsonApiHelper::checkRelationName(const std::string& relation)
{
    // The name becomes a field name of "$set" or "$pull": no operators, paths or the id.
    static const Poco::RegularExpression linkField("^_[a-z0-9-]+$");
    if (relation != "_id" && linkField.match(relation))
        return true;
    setError(400, "failed to resolve requested URI");
    return false;
}

void JsonApiHelper::setWriteError(const char* format, const std::string& serverText)
{
    setError(500, Poco::format(format, serverText));
}

bool JsonApiHelper::createDocument(const std::string& database, const std::string& collection,
                                   const Poco::Dynamic::Struct<std::string>& body, std::string& id)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       id = DataModel::generateObjectId();
                       Poco::MongoDB::Document created;
                       created.add("_id", DataModel::toObjectId(id));
                       if (!bodyToDocument(body, collection, created, ""))
                           return false;
                       if (!isAcceptableDatabase(database))
                       {
                           setError(404, kNotFound, linkBase() + "/" + database + "/" + collection);
                           return false;
                       }
                       const Mongo::WriteResult result =
                           newClient()->insert(database, collection, created);
                       if (!result.succeeded())
                       {
                           setWriteError("internal db error: '%s'", result.errorMessage);
                           return false;
                       }
                       if (!generateDocumentByKeyValue(database, collection, "_id", id))
                           return false;
                       status = 201;
                       return true;
                   });
}

bool JsonApiHelper::updateDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value,
                                             const Poco::Dynamic::Struct<std::string>& body)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       Poco::MongoDB::Document update;
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       if (!bodyToDocument(body, collection, set, key == "_id" ? value : ""))
                           return false;
                       Poco::MongoDB::Document selector;
                       // A selector that can match nothing changes nothing; the read-back answers
                       // 404.
                       if (keySelector(database, key, value, selector))
                       {
                           const Mongo::WriteResult result =
                               newClient()->update(database, collection, selector, update);
                           if (!result.succeeded())
                           {
                               setWriteError("Internal db error: '%s'", result.errorMessage);
                               return false;
                           }
                       }
                       return generateDocumentByKeyValue(database, collection, key, value);
                   });
}

bool JsonApiHelper::updateRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const Poco::Dynamic::Struct<std::string>& body)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       if (!checkRelationName(relation))
                           return false;
                       Poco::MongoDB::Document update;
                       Poco::MongoDB::Document& set = update.addNewDocument("$set");
                       if (!relationshipToDocument(relation, body, set))
                           return false;
                       Poco::MongoDB::Document selector;
                       if (keySelector(database, "_id", id, selector))
                       {
                           const Mongo::WriteResult result =
                               newClient()->update(database, collection, selector, update);
                           if (!result.succeeded())
                           {
                               setWriteError("Internal db error: '%s'", result.errorMessage);
                               return false;
                           }
                       }
                       return generateRelation(database, collection, id, relation);
                   });
}

bool JsonApiHelper::deleteDocumentByKeyValue(const std::string& database,
                                             const std::string& collection, const std::string& key,
                                             const std::string& value)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            Poco::MongoDB::Document selector;
            if (keySelector(database, key, value, selector))
            {
                const Mongo::WriteResult result =
                    newClient()->remove(database, collection, selector);
                if (!result.succeeded())
                {
                    setWriteError("Internal db error: '%s'", result.errorMessage);
                    return false;
                }
            }
            reset();
            status = 204;
            logger.information(Poco::format("DeleteDocument '%s/%s/%s'", database, collection,
                                            key == "_id" ? value : std::string()));
            return true;
        });
}

bool JsonApiHelper::deleteRelation(const std::string& database, const std::string& collection,
                                   const std::string& id, const std::string& relation,
                                   const std::string& relatedId)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            reset();
            if (!checkRelationName(relation))
                return false;
            Poco::MongoDB::Document selector;
            if (!keySelector(database, "_id", id, selector))
                return true;  // names no document: nothing to remove
            Poco::MongoDB::Document update;
            update.addNewDocument("$pull").addNewDocument(relation).add("id", relatedId);
            logger.information(Poco::format("Update '%s/%s' {%s,%s}", database, collection,
                                            selector.toString(), update.toString()));
            const Mongo::WriteResult result =
                newClient()->update(database, collection, selector, update);
            if (!result.succeeded())
            {
                setWriteError("Internal db error: '%s'", result.errorMessage);
                return false;
            }
            return true;
        });
}

std::shared_ptr<DataModel::Cfg::CollectionItem> JsonApiHelper::loadItem(
    DataModel::Cfg::Database& database, const std::string& collection, const std::string& id) const
{
    using DataModel::Cfg::MongoConnection;
    // Made before the read, unlike loadItemByType's result: an entry about a document that is
    // not stored still links an item of the collection's class, and its name reads as empty.
    const auto item = MongoConnection::createItemByType(database, collection);
    if (item && DataModel::isObjectIdText(id))
    {
        // A connection is opened only where there is a document to read.
        MongoConnection connection(settings.host, settings.port);
        std::string error;  // a miss leaves the item empty
        connection.readItemById(id, *item, error);
    }
    return item;
}

bool JsonApiHelper::storeAuditEntry(
    const std::string& database, const std::string& user, const std::string& message,
    const std::shared_ptr<DataModel::Cfg::CollectionItem>& item) const
{
    DataModel::Cfg::Database linked(database);
    const auto entry = DataModel::Cfg::AuditEntry::createLinked(&linked, user, message, item);
    // A database of the entry alone: storing it leaves the linked item's document untouched.
    DataModel::Cfg::Database entries(database);
    entries.addAuditEntry(entry);
    return entries.store(*newClient());
}

bool JsonApiHelper::writeCollectionAuditEntry(const std::string& user, const std::string& database,
                                              std::shared_ptr<DataModel::Cfg::CollectionItem> item,
                                              const std::string& collection,
                                              const std::string& oldValue,
                                              const std::string& newValue,
                                              const std::string& action)
{
    std::string message;
    if (oldValue.empty())
        message =
            Poco::format("%s: collection '%s', new value: '%s'.", action, collection, newValue);
    else if (!newValue.empty())
        message = Poco::format("%s: collection '%s', old value: '%s', new value: '%s'.", action,
                               collection, oldValue, newValue);
    else
        message =
            Poco::format("%s: collection '%s', old value: '%s'.", action, collection, oldValue);
    return storeAuditEntry(database, user, message, item);
}

bool JsonApiHelper::writeDeletionAuditEntry(const std::string& user, const std::string& database,
                                            const std::string& linkingCollection,
                                            const std::string& linkingId,
                                            const std::string& deletedCollection,
                                            const std::string& deletedId, const std::string& action)
{
    DataModel::Cfg::Database loaded(database);
    const auto deleted = loadItem(loaded, deletedCollection, deletedId);
    if (!deleted)
        return true;  // no item type: nothing to name, no entry
    const auto linking = loadItem(loaded, linkingCollection, linkingId);
    return writeCollectionAuditEntry(user, database, linking, deletedCollection, deleted->name(),
                                     "", action);
}

bool JsonApiHelper::writeAuditEntry(const std::string& user, const std::string& database,
                                    const std::string& collection, const std::string& id,
                                    const Poco::Dynamic::Struct<std::string>& body)
{
    return guarded(
        __PRETTY_FUNCTION__,
        [&]
        {
            const Struct& data = body["data"].extract<Struct>();
            DataModel::Cfg::Database loaded(database);
            const auto item = loadItem(loaded, collection, id);
            if (!item)
                return true;
            writeCollectionAuditEntry(user, database, item, collection, "", item->name(), "CREATE");
            if (!data.contains("attributes"))
                return true;
            for (const auto& [name, value] : data["attributes"].extract<Struct>())
            {
                const std::string text = valueText(value);
                if (kUnaudited.count(name) || text.empty())
                    continue;
                storeAuditEntry(
                    database, user,
                    Poco::format("CREATE: '%s.%s', new value: '%s'.", collection, name, text),
                    item);
            }
            return true;
        });
}

bool JsonApiHelper::writeStudyAuditEntry(const std::string& user, const std::string& database,
                                         const Poco::Dynamic::Struct<std::string>& data,
                                         const Poco::JSON::Object& before,
                                         const DataModel::Cfg::StudyInfo& study)
{
    if (before.getObject("relationships").isNull())
        throw Poco::NullPointerException("relationships");
    if (!data.contains("relationships"))
        return true;
    const Struct& relationships = data["relationships"].extract<Struct>();
    if (!relationships.contains("active-version"))
        return true;
    const std::string newId = relationships["active-version"]
                                  .extract<Struct>()["data"]
                                  .extract<Struct>()["id"]
                                  .convert<std::string>();
    const std::string oldId = study.activeVersionId();
    if (newId == oldId)
        return true;
    DataModel::Cfg::Database loaded(database);
    const auto versionName = [&](const std::string& versionId)
    { return versionId == "_" ? std::string() : loadItem(loaded, "version", versionId)->name(); };
    const std::string message = Poco::format(
        "UPDATE: attribute '%s.%s', old value: '%s', new value: '%s'.", std::string("study"),
        std::string("active-version"), versionName(oldId), versionName(newId));
    storeAuditEntry(database, user, message, loadItem(loaded, "study", study.currentId()));
    return true;
}

bool JsonApiHelper::writeAuditEntry(const std::string& user, const std::string& database,
                                    const std::string& collection, const std::string& id,
                                    const Poco::Dynamic::Struct<std::string>& body,
                                    const Poco::JSON::Object& before,
                                    const DataModel::Cfg::StudyInfo& study)
{
    return guarded(__PRETTY_FUNCTION__,
                   [&]
                   {
                       const Struct& data = body["data"].extract<Struct>();
                       if (collection == "study")
                           return writeStudyAuditEntry(user, database, data, before, study);

                       const Poco::JSON::Object::Ptr stored = before.getObject("attributes");
                       if (stored.isNull())
                           throw Poco::NullPointerException("attributes");
                       if (!data.contains("attributes"))
                           return true;
                       DataModel::Cfg::Database loaded(database);
                       std::shared_ptr<DataModel::Cfg::CollectionItem> item;
                       for (const auto& [name, value] : data["attributes"].extract<Struct>())
                       {
                           if (kUnaudited.count(name))
                               continue;
                           const std::string newText = value.isEmpty() ? kAbsent : valueText(value);
                           const std::string oldText = stored->has(name) && !stored->isNull(name)
                                                           ? valueText(stored->get(name))
                                                           : kAbsent;
                           if (newText == oldText)
                               continue;
                           std::string message;
                           if (oldText == kAbsent)
                               message = Poco::format("ADD: attribute '%s.%s', new value: '%s'.",
                                                      collection, name, newText);
                           else if (newText == kAbsent)
                               message = Poco::format("REMOVE: attribute '%s.%s', old value: '%s'.",
                                                      collection, name, oldText);
                           else
                               message = Poco::format(
                                   "UPDATE: attribute '%s.%s', old value: '%s', new value: '%s'.",
                                   collection, name, oldText, newText);
                           if (!item)
                               item = loadItem(loaded, collection, id);
                           if (!item)
                               return true;  // no item type
                           storeAuditEntry(database, user, message, item);
                       }
                       return true;
                   });
}
