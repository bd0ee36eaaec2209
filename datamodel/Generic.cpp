/*
 * Converts free-form JSON to and from BSON, copies it deeply and rewrites its scalars in place.
 * The conversions and the walk are mutually recursive: objectToBson and arrayToBson hand each
 * value to appendBson, which calls them again for nested containers, and walk and walkValue share
 * the work in the same way. Condition builds on walk: collecting ids uses a visitor that reports
 * no change, remapping ids one that does. The held object is shared by reference count, so a
 * rewrite is seen through each pointer obtained from object().
 */
#include "datamodel/Generic.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <set>

#include "datamodel/BsonToJson.h"
#include "datamodel/Database.h"
#include "datamodel/Measurement.h"

namespace DataModel
{

namespace
{

using Poco::Dynamic::Var;
using Poco::JSON::Array;
using Poco::JSON::Object;

bool isObject(const Var& value)
{
    return value.type() == typeid(Object::Ptr);
}
bool isArray(const Var& value)
{
    return value.type() == typeid(Array::Ptr);
}

// Declared ahead because the Var overload below calls it. Without this declaration an Array::Ptr
// would convert implicitly to Var, and that overload would call itself without end.
Array::Ptr deepCopy(const Array::Ptr& source);

// Rebuilds containers and returns other values as they are. For {"a": [1, 2]} the result is a new
// object whose "a" is a new array holding 1 and 2; copying the Var alone would copy only the
// pointer and leave both sides sharing the array.
Var deepCopy(const Var& value)
{
    if (isObject(value))
    {
        const auto& nested = value.extract<Object::Ptr>();
        if (nested.isNull())
        {
            return value;
        }
        Object::Ptr copy = new Object;
        for (const auto& [key, member] : *nested)
        {
            copy->set(key, deepCopy(member));
        }
        return copy;
    }
    if (isArray(value))
    {
        return deepCopy(value.extract<Array::Ptr>());
    }
    return value;
}

Array::Ptr deepCopy(const Array::Ptr& source)
{
    if (source.isNull())
    {
        return source;
    }
    Array::Ptr copy = new Array;
    for (const Var& element : *source)
    {
        copy->add(deepCopy(element));
    }
    return copy;
}

// Refuses null here because the Var overload would pass a null pointer through. The extract cannot
// fail on type, since an object is always copied to an Object::Ptr.
Object::Ptr deepCopyObject(const Object::Ptr& source)
{
    if (source.isNull())
    {
        throw Poco::NullPointerException("Generic: no JSON object to copy");
    }
    return deepCopy(Var(source)).extract<Object::Ptr>();
}

// Returns a separate list, so callers may set members while looping over it. Byte order puts "Z"
// before "a".
std::vector<std::string> sortedNames(const Object::Ptr& object)
{
    std::vector<std::string> names;
    object->getNames(names);
    std::sort(names.begin(), names.end());
    return names;
}

// Appends one JSON value to a BSON document (or array) under the given name.
void appendBson(Poco::MongoDB::Document& document, const std::string& name, const Var& value)
{
    if (value.isEmpty())
    {
        document.add(name, Poco::MongoDB::NullValue());
    }
    else if (value.isBoolean())
    {
        // Booleans are taken before the integer and number tests, so that true is stored as true
        // and not handled as a number.
        document.add(name, value.extract<bool>());
    }
    else if (value.type() == typeid(Poco::Int32))
    {
        document.add(name, value.extract<Poco::Int32>());
    }
    else if (value.type() == typeid(Poco::Int64))
    {
        // Read from a stored document: written back with its width instead of failing the store.
        document.add(name, value.extract<Poco::Int64>());
    }
    else if (value.isInteger())
    {
        throw Poco::BadCastException(
            Poco::format("Generic: integer member '%s' is neither 32 nor 64 bits wide", name));
    }
    else if (value.isNumeric())
    {
        document.add(name, value.convert<double>());
    }
    else if (value.isString())
    {
        document.add(name, value.convert<std::string>());
    }
    else if (isObject(value))
    {
        Generic::objectToBson(value.extract<Object::Ptr>(), document.addNewDocument(name));
    }
    else if (isArray(value))
    {
        // The element added to the document shares this pointer, so the elements filled in
        // afterwards end up in the document.
        Poco::MongoDB::Array::Ptr array = new Poco::MongoDB::Array;
        document.add(name, array);
        Generic::arrayToBson(value.extract<Array::Ptr>(), *array);
    }
    else if (value.type() == typeid(Poco::Timestamp))
    {
        // A UTC datetime read from a stored document is written back as one, not dropped.
        document.add(name, value.extract<Poco::Timestamp>());
    }
}

// Offers one scalar to the visitor; answers true when the visitor changed it, after putting the
// value parsed from the changed text in its place.
bool visitScalar(const std::string& key, Var& value, const Generic::Visitor& visitor)
{
    // An empty value has no text to offer, so the visitor does not see it and it stays empty.
    if (value.isEmpty())
    {
        return false;
    }
    std::string text;
    if (value.isBoolean())
    {
        text = value.extract<bool>() ? "true" : "false";
        if (!visitor(key, text))
        {
            return false;
        }
        // The text is parsed back to keep the member's kind: a false that the visitor turns into
        // "true" becomes the boolean true, not a string.
        value = Poco::NumberParser::parseBool(text);
        return true;
    }
    if (!value.isNumeric() && !value.isString())
    {
        return false;
    }
    // The type of value is still the old one when the text is parsed below, so it selects the
    // parser. The integer 5 is offered as "5"; if the visitor makes it "12", the integer 12 is
    // stored, while the string "5" would become the string "12".
    text = value.convert<std::string>();
    if (!visitor(key, text))
    {
        return false;
    }
    if (value.isInteger())
    {
        value = Poco::NumberParser::parse(text, ',');
    }
    else if (value.isNumeric())
    {
        value = Poco::NumberParser::parseFloat(text, '.', ',');
    }
    else
    {
        value = text;
    }
    return true;
}

// Walks one member or element: nested containers are walked in place, scalars offered to the
// visitor. Answers true when the value was replaced and must be written back.
bool walkValue(const std::string& key, Var& value, const Generic::Visitor& visitor)
{
    if (isObject(value))
    {
        // The Var holds a pointer to the same container that the parent holds. Changes made inside
        // are therefore already in place, and the parent has nothing to write back.
        Generic::walk(value.extract<Object::Ptr>(), visitor);
        return false;
    }
    if (isArray(value))
    {
        Generic::walk(value.extract<Array::Ptr>(), visitor);
        return false;
    }
    return visitScalar(key, value, visitor);
}

}  // namespace

Generic::Generic(const Generic& other) : object_(deepCopyObject(other.object_)) {}

// The copy is complete before object_ is replaced, which is why a throw leaves the held object
// alone. Self-assignment is skipped, so it does not throw even when no object is held.
Generic& Generic::operator=(const Generic& other)
{
    if (this != &other)
    {
        object_ = deepCopyObject(other.object_);
    }
    return *this;
}

const Poco::JSON::Object::Ptr& Generic::requireObject() const
{
    if (object_.isNull())
    {
        throw Poco::NullPointerException("Generic: no JSON object held");
    }
    return object_;
}

// Replaces the pointer and does not merge: whoever took object() earlier keeps the old object. If
// the conversion throws, the earlier object stays held.
void Generic::fromMongoDB(const Poco::MongoDB::Document& document)
{
    object_ = documentToJson(document);
}

void Generic::toMongoDB(Poco::MongoDB::Document& document) const
{
    if (!object_.isNull())
    {
        objectToBson(object_, document);
    }
}

// Leaves ok and the status untouched. Condition does not override this; its measurement ids are
// examined by check, which needs the item as well.
bool Generic::validate(const std::string&, bool&, EdcConnector::Status&)
{
    return true;
}

Poco::JSON::Object::Ptr Generic::documentToJson(const Poco::MongoDB::Document& document)
{
    return BsonToJson::documentToJson(document, BsonToJson::Variant::StoredValue);
}

Poco::JSON::Array::Ptr Generic::arrayToJson(const Poco::MongoDB::Array& array)
{
    return BsonToJson::arrayToJson(array, BsonToJson::Variant::StoredValue);
}

void Generic::objectToBson(const Poco::JSON::Object::Ptr& object, Poco::MongoDB::Document& document)
{
    for (const std::string& name : sortedNames(object))
    {
        appendBson(document, name, object->get(name));
    }
}

// An empty element is written as a BSON null, so later elements keep their positions: [7, null,
// "x"] is stored under "0", "1" and "2".
void Generic::arrayToBson(const Poco::JSON::Array::Ptr& array, Poco::MongoDB::Array& bson)
{
    for (std::size_t index = 0; index < array->size(); ++index)
    {
        appendBson(bson, Poco::NumberFormatter::format(index), array->get(index));
    }
}

void Generic::walk(Poco::JSON::Object::Ptr object, const Visitor& visitor)
{
    for (const std::string& name : sortedNames(object))
    {
        Var value = object->get(name);
        if (walkValue(name, value, visitor))
        {
            // value is a copy of the member's Var, so a replaced scalar reaches the object only
            // through this call.
            object->set(name, value);
        }
    }
}

void Generic::walk(Poco::JSON::Array::Ptr array, const Visitor& visitor)
{
    for (std::size_t index = 0; index < array->size(); ++index)
    {
        Var value = array->get(index);
        if (walkValue(Poco::NumberFormatter::format(index), value, visitor))
        {
            array->set(static_cast<unsigned int>(index), value);
        }
    }
}

// The visitor always answers false, so the walk only reads. The key is the nearest one: a string
// directly inside an array comes with its index as key and is not collected.
std::size_t Condition::collectMeasurementIds(std::vector<std::string>& ids) const
{
    walk(requireObject(),
         [&ids](const std::string& key, std::string& text)
         {
             if (key == "measurement")
             {
                 ids.push_back(text);
             }
             return false;
         });
    return ids.size();
}

// Each value is looked up once, and a replacement is not looked up again. With a map of A to B and
// B to C, "A" becomes "B" and not "C". Ids that are not in the map stay as they are.
void Condition::remapIds(const IdMap& oldToNew)
{
    static const std::set<std::string> idKeys = {"schedule", "element", "scheduledEvent",
                                                 "unscheduledEvent", "measurement"};
    walk(requireObject(),
         [&oldToNew](const std::string& key, std::string& text)
         {
             if (idKeys.count(key) == 0)
             {
                 return false;
             }
             const auto mapped = oldToNew.find(text);
             if (mapped == oldToNew.end())
             {
                 return false;
             }
             text = mapped->second;
             return true;
         });
}

// An id named twice is checked twice and can fail twice. The ids are collected first, so a
// condition without a JSON object throws before fail is called.
void Condition::check(const Cfg::SequenceItem& item,
                      const std::function<void(const std::string& message)>& fail) const
{
    std::vector<std::string> ids;
    collectMeasurementIds(ids);
    for (const std::string& id : ids)
    {
        const auto measurement = item.database()->findMeasurementById(id);
        if (!measurement)
        {
            // The literal is wrapped because %s in Poco::format takes a std::string argument.
            fail(Poco::format("Failed to locate '%s.%s' -> condition is invalid",
                              std::string("measurement"), id));
        }
        else if (item.isBefore(*measurement))
        {
            fail(Poco::format(
                "Error: condition for %s '%s' is invalid: %s '%s' is used which "
                "does not have a value yet when this condition is evaluated.",
                item.collection(), item.name(), measurement->collection(), measurement->name()));
        }
    }
}

}  // namespace DataModel
