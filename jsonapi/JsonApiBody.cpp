#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <algorithm>

#include "datamodel/AttributeField.h"
#include "datamodel/ObjectId.h"
#include "jsonapi/JsonApiHelper.h"

namespace
{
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

// Names MongoDB would read as operators or paths.
std::string refusedAttributeName(const Poco::Dynamic::Var& value)
{
    if (value.type() == typeid(Vector))
    {
        for (const auto& element : value.extract<Vector>())
        {
            const std::string refused = refusedAttributeName(element);
            if (!refused.empty())
                return refused;
        }
    }
    if (value.type() != typeid(Struct))
        return "";
    for (const auto& [name, member] : value.extract<Struct>())
    {
        if ((!name.empty() && name[0] == '$') || name.find('.') != std::string::npos ||
            name.find('\0') != std::string::npos)
            return name;
        const std::string refused = refusedAttributeName(member);
        if (!refused.empty())
            return refused;
    }
    return "";
}

// Whether the integer value fits Integer: the JSON parser holds every integer as a 64-bit value,
// and one that fits is stored as 32-bit.
template <typename Integer = Poco::Int32>
bool fitsInt(const Poco::Dynamic::Var& value)
{
    try
    {
        value.convert<Integer>();
        return true;
    }
    catch (const Poco::RangeException&)
    {
        return false;
    }
}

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
        else if (inArray && !fitsInt(value))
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

// Whether the data model reads the value of the attribute as it is written: of its type, a text
// in the form it parses, an integer within its range.
bool fitsAttribute(const DataModel::Cfg::AttributeField& field, const Poco::Dynamic::Var& value)
{
    using Kind = DataModel::Cfg::AttributeField::Kind;
    if (value.isEmpty())
        return field.nullable;
    const bool integer = value.isInteger() && !value.isBoolean();
    switch (field.kind)
    {
        case Kind::Text:
        case Kind::HexText:
            return value.isString() && field.readsText(value.extract<std::string>());
        case Kind::Boolean:
            return value.isBoolean();
        case Kind::Int32:
        case Kind::Int64:
            return integer && fitsInt<Poco::Int64>(value) &&
                   field.readsInteger(value.convert<Poco::Int64>());
        case Kind::Object:
            return value.type() == typeid(Struct);
        case Kind::List:
            return value.type() == typeid(Vector);
    }
    return false;
}

// The first attribute whose value the data model would not read as written; null for none.
const DataModel::Cfg::AttributeField* mistypedAttribute(const std::string& collection,
                                                        const Struct& attributes)
{
    for (const auto& [name, value] : attributes)
    {
        const auto* field = DataModel::Cfg::AttributeField::find(collection, name);
        if (field && !fitsAttribute(*field, value))
            return field;
    }
    return nullptr;
}

// Appends the attributes; those the data model reads as 64-bit integers are stored so.
void appendAttributes(const std::string& collection, const Struct& attributes,
                      Poco::MongoDB::Document& document)
{
    using Kind = DataModel::Cfg::AttributeField::Kind;
    for (const auto& [name, value] : attributes)
    {
        const auto* field = DataModel::Cfg::AttributeField::find(collection, name);
        if (field && field->kind == Kind::Int64 && !value.isEmpty())
            document.add(name, value.convert<Poco::Int64>());
        else
            appendValue(document, name, value, false);
    }
}
}  // namespace

std::string JsonApiHelper::withArticle(const std::string& noun)
{
    // The collections' names begin with the sound of their first letter.
    const bool vowel = !noun.empty() && std::string("aeiou").find(noun[0]) != std::string::npos;
    return (vowel ? "an " : "a ") + noun;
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
    // A link holds its "type" and "id" alone: a linkage written back as a relation's read
    // renders it (whole resources) stores no copy of their members. An id is written as the
    // data model writes ids, so that links match whatever case the client used (as a path does).
    Struct stored;
    stored.insert("type", identifier["type"]);
    const Poco::Dynamic::Var& id = identifier["id"];
    stored.insert("id", id.isString()
                            ? Poco::Dynamic::Var(DataModel::storedIdText(id.extract<std::string>()))
                            : id);
    // What is stored follows the attribute-name rule (a "type" or "id" may be an object).
    const std::string refused = refusedAttributeName(Poco::Dynamic::Var(stored));
    if (!refused.empty())
    {
        setError(500, Poco::format("%sidentifier member name '%s' is not allowed", kUnprocessable,
                                   refused));
        return false;
    }
    structToDocument(stored, document);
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
    if (!checkBodyData(body))
        return false;
    const Struct& data = body["data"].extract<Struct>();
    if (!checkResourceIdentity(data, collection, expectedId))
        return false;
    if (data.contains("attributes") &&
        !attributesToDocument(collection, data["attributes"], document))
        return false;
    return !data.contains("relationships") ||
           relationshipsToDocument(collection, data["relationships"], document);
}

bool JsonApiHelper::checkBodyData(const Poco::Dynamic::Struct<std::string>& body)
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
    return true;
}

bool JsonApiHelper::checkResourceIdentity(const Poco::Dynamic::Struct<std::string>& data,
                                          const std::string& collection,
                                          const std::string& expectedId)
{
    if (data.contains("id") && expectedId.empty())
    {
        setError(403, "providing an id is not allowed.");
        return false;
    }
    if (data.contains("id") && DataModel::storedIdText(data["id"].convert<std::string>()) !=
                                   DataModel::storedIdText(expectedId))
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
    return true;
}

bool JsonApiHelper::attributesToDocument(const std::string& collection,
                                         const Poco::Dynamic::Var& attributes,
                                         Poco::MongoDB::Document& document)
{
    if (attributes.type() != typeid(Struct))
    {
        setError(500, kUnprocessable + "'data.attributes' MUST be of type object");
        return false;
    }
    // "_id" and the link fields are written through relationships only.
    for (const auto& [name, value] : attributes.extract<Struct>())
    {
        if (!name.empty() && name[0] == '_')
        {
            setError(400, Poco::format("attribute name '%s' is not allowed: names beginning "
                                       "with '_' are links, written as relationships",
                                       name));
            return false;
        }
    }
    const std::string refused = refusedAttributeName(attributes);
    if (!refused.empty())
    {
        setError(500,
                 Poco::format("%sattribute name '%s' is not allowed", kUnprocessable, refused));
        return false;
    }
    const auto* mistyped = mistypedAttribute(collection, attributes.extract<Struct>());
    if (mistyped)
    {
        setError(400, Poco::format("'%s' of %s takes %s", mistyped->name, withArticle(collection),
                                   mistyped->takes()));
        return false;
    }
    appendAttributes(collection, attributes.extract<Struct>(), document);
    return true;
}

bool JsonApiHelper::relationshipsToDocument(const std::string& collection,
                                            const Poco::Dynamic::Var& relationships,
                                            Poco::MongoDB::Document& document)
{
    if (relationships.type() != typeid(Struct))
    {
        setError(500, kUnprocessable + "'data.relationships' MUST be of type object");
        return false;
    }
    for (const auto& [name, relationship] : relationships.extract<Struct>())
    {
        // The audit entries about a document are the service's record, read but never written;
        // a relationship without "data" (its links only, as a read renders it) changes nothing.
        if (name == "audit-entries" || !relationship.extract<Struct>().contains("data"))
            continue;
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
        const Struct& linkage = relationship.extract<Struct>();
        if (!checkLinkShape(collection, field, linkage) ||
            !relationshipToDocument(field, linkage, document))
            return false;
    }
    return true;
}
