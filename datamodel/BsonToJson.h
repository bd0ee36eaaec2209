#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <string>

namespace DataModel
{

// A stored double as a JSON value: JSON has no NaN or infinity, so those become null (POCO
// would write "nan" or "inf" and make the whole text unreadable).
Poco::Dynamic::Var jsonNumber(double value);

// Appends a value to a JSON array; the element name is not used (arrays keep only the order).
// The container pointer is shared for the call; a null container throws NullPointerException.
template <typename T>
void addToJsonArray(Poco::JSON::Array::Ptr array, const std::string& /*name*/, T value)
{
    if (array.isNull())
    {
        throw Poco::NullPointerException("JSON array");
    }
    array->add(Poco::Dynamic::Var(value));
}

// Sets a member of a JSON object; a member of the same name takes the new value.
// A null container throws NullPointerException.
template <typename T>
void setInJsonObject(Poco::JSON::Object::Ptr object, const std::string& name, T value)
{
    if (object.isNull())
    {
        throw Poco::NullPointerException("JSON object");
    }
    object->set(name, Poco::Dynamic::Var(value));
}

// Texts are stored as std::string values, never as character pointers.
template <>
inline void addToJsonArray<const char*>(Poco::JSON::Array::Ptr array, const std::string& name,
                                        const char* value)
{
    addToJsonArray(array, name, std::string(value));
}

template <>
inline void setInJsonObject<const char*>(Poco::JSON::Object::Ptr object, const std::string& name,
                                         const char* value)
{
    setInJsonObject(object, name, std::string(value));
}

// Converts stored MongoDB documents into POCO JSON values. Objects come out without insertion
// order, so their members are written in ascending byte order of the names; arrays keep the
// order of the BSON elements and drop their names. Names and texts that are not well-formed
// UTF-8 come out with each byte that begins no well-formed sequence replaced by U+FFFD, so that
// the JSON text written from the result always parses. Two variants share one type mapping:
//
// - Attributes: what a JSON:API resource shows as its "attributes". Names beginning with "_"
//   (the id and every link) are left out at every depth; binary, regular-expression and
//   JavaScript values are kept as the POCO MongoDB objects themselves, which have no text form,
//   so writing such a result as JSON text throws BadCastException.
// - StoredValue: what a condition or app-information document holds. Every name is kept;
//   binary, regular-expression and JavaScript values are dropped with one
//   "TODO: not implemented" line on standard output each.
//
// Nothing is caught here. The functions touch only their arguments and may run on any thread.
class BsonToJson
{
public:
    enum class Variant
    {
        Attributes,
        StoredValue
    };

    static Poco::JSON::Object::Ptr documentToJson(const Poco::MongoDB::Document& document,
                                                  Variant variant);
    static Poco::JSON::Array::Ptr arrayToJson(const Poco::MongoDB::Array& array, Variant variant);

    // The attribute variant on shared pointers; a null pointer throws NullPointerException.
    static Poco::JSON::Object::Ptr attributesToJson(const Poco::MongoDB::Document::Ptr& document);
    static Poco::JSON::Array::Ptr attributeArrayToJson(const Poco::MongoDB::Array::Ptr& array);

    // The text stored for a BSON type outside the mapping (only documents built in memory).
    static const char* const unsupportedType;
};

}  // namespace DataModel
