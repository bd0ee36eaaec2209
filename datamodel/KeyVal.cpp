/*
 * Keeps scalar values by key in a sorted vector and converts them from and to BSON, POCO documents
 * and JSON. Values enter through put, which keeps the order that lowerBound's binary search relies
 * on, and leave either in their own type or as text. Both readers pass each first-named element to
 * addScalar, and both writers share writeEntries, so the POCO and the byte forms follow the same
 * rules. The C++ type of a value decides its BSON type, which lets an int or a 64-bit integer keep
 * its width through a store and a load.
 */
#include "datamodel/KeyVal.h"

#include <Poco/Logger.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/Element.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "datamodel/BsonToJson.h"
#include "mongo/BsonCodec.h"
#include "mongo/BsonWriter.h"

namespace DataModel
{
namespace
{

Poco::Logger& logger()
{
    return Poco::Logger::get("DataModel.KeyVal");
}

// The message for an element type fromMongoDB does not take, by BSON type code.
std::string refusedTypeName(int type)
{
    using namespace Poco::MongoDB;
    // Only names the type in the log message; addScalar comes here after its five scalar types
    // have been ruled out.
    switch (type)
    {
        case ElementTraits<Document::Ptr>::TypeId:
            return "Poco::MongoDB::Document";
        case ElementTraits<Array::Ptr>::TypeId:
            return "Poco::MongoDB::Array";
        case ElementTraits<Binary::Ptr>::TypeId:
            return "Poco::MongoDB::Binary";
        case ElementTraits<ObjectId::Ptr>::TypeId:
            return "Poco::MongoDB::ObjectId";
        case ElementTraits<Poco::Timestamp>::TypeId:
            return "Poco::Timestamp";
        case ElementTraits<NullValue>::TypeId:
            return "Poco::MongoDB::NullValue";
        case ElementTraits<RegularExpression::Ptr>::TypeId:
            return "Poco::MongoDB::RegularExpression";
        case ElementTraits<JavaScriptCode::Ptr>::TypeId:
            return "Poco::MongoDB::JavaScriptCode";
        default:
            return "unknown";
    }
}

// The value of an element whose type code is that of T (Document::get<T> throws
// Poco::BadCastException for another class, as this does).
template <typename T>
T valueOf(const Poco::MongoDB::Element& element)
{
    // The cast checks the element's real class, since the type code that led here is only a number
    // the element reports.
    const auto* concrete = dynamic_cast<const Poco::MongoDB::ConcreteElement<T>*>(&element);
    if (concrete == nullptr)
        throw Poco::BadCastException(element.name());
    return concrete->value();
}

// Writes entries into a POCO document, with the calls of Mongo::BsonWriter.
struct DocumentSink
{
    // A reference, so the document must outlive the sink.
    Poco::MongoDB::Document& document;

    // Method names and parameter types mirror the writer's, because writeEntries is one template
    // compiled against both.
    void boolean(const std::string& key, bool value) { document.add(key, value); }
    void int32(const std::string& key, Poco::Int32 value) { document.add(key, value); }
    void int64(const std::string& key, Poco::Int64 value) { document.add(key, value); }
    void number(const std::string& key, double value) { document.add(key, value); }
    void string(const std::string& key, const std::string& value)
    {
        // One copy, into the element: Document::add takes the value by copy first.
        document.addElement(new Poco::MongoDB::ConcreteElement<std::string>(key, value));
    }
};

template <typename Sink>
void appendInteger(Sink& sink, const std::string& key, const Poco::Dynamic::Var& value)
{
    // These two types keep their width whatever the value: a Poco::Int64 of 5 is written as int64,
    // not narrowed to int32.
    if (value.type() == typeid(int))
    {
        sink.int32(key, value.extract<int>());
        return;
    }
    if (value.type() == typeid(Poco::Int64))
    {
        sink.int64(key, value.extract<Poco::Int64>());
        return;
    }
    // Other integer widths: the narrowest BSON integer that holds the value.
    const auto wide = value.convert<Poco::Int64>();
    // An unsigned 7 becomes an int32, while 3000000000 is above 2147483647 and becomes an int64.
    // An unsigned 64-bit value too large for Poco::Int64 has already made convert throw.
    if (wide >= std::numeric_limits<Poco::Int32>::min() &&
        wide <= std::numeric_limits<Poco::Int32>::max())
        sink.int32(key, static_cast<Poco::Int32>(wide));
    else
        sink.int64(key, wide);
}

// Writes a value of another type than the five scalars the map holds in place, as a Var of its
// type is written; structures, arrays and empty values are logged and skipped.
template <typename Sink>
void writeOther(Sink& sink, const std::string& key, const Poco::Dynamic::Var& value)
{
    // The tests run from the specific to the general, and the first that matches decides the
    // element type.
    if (value.isBoolean())
        sink.boolean(key, value.extract<bool>());
    else if (value.isNumeric())
    {
        // Anything numeric but not an integer, such as a float, is widened to a double, the only
        // floating-point type written here.
        if (value.isInteger())
            appendInteger(sink, key, value);
        else
            sink.number(key, value.convert<double>());
    }
    else if (value.type() == typeid(std::string))
        sink.string(key, value.extract<std::string>());
    else if (value.isString())
        sink.string(key, value.convert<std::string>());
    else if (value.isStruct())
        logger().error("KeyVal::toMongoDB : struct type not supported");
    else if (value.isArray())
        logger().error("KeyVal::toMongoDB : array type not supported");
    else if (value.isEmpty())
        logger().error("KeyVal::toMongoDB : emtpy type not supported");
}

}  // namespace

// A binary search that is right only while entries_ is sorted and holds each key once. With keys
// "a" and "c", asking for "b" gives the entry of "c", so callers must compare the key before they
// use the entry.
std::vector<KeyVal::Entry>::const_iterator KeyVal::lowerBound(const std::string& key) const
{
    return std::lower_bound(entries_.begin(), entries_.end(), key,
                            [](const Entry& entry, const std::string& wanted)
                            { return entry.key < wanted; });
}

// The pointer leads into entries_ and holds only until the map is next changed, as an insertion
// may move the entries.
const KeyVal::Value* KeyVal::find(const std::string& key) const
{
    const auto at = lowerBound(key);
    return at != entries_.end() && at->key == key ? &at->value : nullptr;
}

// Types are compared exactly, with no conversion: an unsigned or a float is not turned into an int
// or a double but stays in its Var, so toVar can hand back the type it was given.
KeyVal::Value KeyVal::fromVar(const Poco::Dynamic::Var& value)
{
    const std::type_info& type = value.type();
    if (type == typeid(std::string))
        return value.extract<std::string>();
    if (type == typeid(double))
        return value.extract<double>();
    if (type == typeid(int))
        return value.extract<int>();
    if (type == typeid(Poco::Int64))
        return value.extract<Poco::Int64>();
    if (type == typeid(bool))
        return value.extract<bool>();
    return OtherValue(value);
}

Poco::Dynamic::Var KeyVal::toVar(const Value& value)
{
    // The lambda names Var as its return type because std::visit needs the same result type for
    // every alternative, and the two branches return different ones.
    return std::visit(
        [](const auto& held) -> Poco::Dynamic::Var
        {
            if constexpr (std::is_same_v<std::decay_t<decltype(held)>, OtherValue>)
                return held.var;
            else
                return held;
        },
        value);
}

void KeyVal::put(std::string key, Value value)
{
    const auto at = lowerBound(key);
    // lowerBound is const and gives a const_iterator, through which a value cannot be assigned;
    // the index reaches the same entry for writing.
    const auto index = static_cast<std::size_t>(at - entries_.begin());
    if (at != entries_.end() && at->key == key)
        entries_[index].value = std::move(value);
    else
        entries_.insert(at, Entry{std::move(key), std::move(value)});
}

// The default is converted only when the key is missing, so an empty default throws only then. A
// key that is present but holds an empty value throws instead of falling back to the default.
std::string KeyVal::get(const std::string& key, const Poco::Dynamic::Var& defaultValue) const
{
    const Value* value = find(key);
    return value ? textOf(*value) : defaultValue.convert<std::string>();
}

std::string KeyVal::text(const std::string& key) const
{
    const Value* value = find(key);
    return value ? textOf(*value) : std::string();
}

// Text is copied straight out. The other types go through a Var, so that numbers and booleans get
// POCO's own text form, for instance "true" for a stored true.
std::string KeyVal::textOf(const Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return toVar(value).convert<std::string>();
}

// Text is not parsed here: a stored string "12" gives an empty result, just like a missing key,
// and the caller has to turn to the text.
std::optional<double> KeyVal::number(const std::string& key) const
{
    const Value* value = find(key);
    if (value == nullptr)
        return std::nullopt;
    // Comparing with 0 is true for both zeros, so a stored -0 comes out as plain 0, matching its
    // text.
    if (const auto* stored = std::get_if<double>(value))
    {
        if (!std::isfinite(*stored))
            return std::nullopt;
        // POCO writes a finite double as the shortest text that reads back as it, except -0,
        // which it writes as "0".
        return *stored == 0 ? 0.0 : *stored;
    }
    if (const auto* stored = std::get_if<int>(value))
        return *stored;
    // Above 2^53 not every integer has a double of its own: 9007199254740993 becomes
    // 9007199254740992.
    if (const auto* stored = std::get_if<Poco::Int64>(value))
        return static_cast<double>(*stored);
    return std::nullopt;
}

Poco::JSON::Object::Ptr KeyVal::toJSON() const
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object();
    for (const auto& [key, value] : entries_)
    {
        // Doubles alone go through jsonNumber. The rest keep their type, so the int 5 becomes a
        // JSON number and the text "5" a JSON string.
        const auto* number = std::get_if<double>(&value);
        object->set(key, number ? jsonNumber(*number) : toVar(value));
    }
    return object;
}

// The Var is a temporary made for each call, so visit must copy what it wants to keep. It must not
// set or clear entries of this same map, since that would invalidate the running loop.
void KeyVal::forEach(Visitor visit) const
{
    for (const auto& [key, value] : entries_)
        visit(key, toVar(value));
}

template <typename Read>
void KeyVal::addScalar(std::string name, int type, Read read)
{
    using namespace Poco::MongoDB;
    // The argument of read only carries the type; its value is ignored. An int32 element, for
    // example, calls read(Poco::Int32()) and is set as an int. A refused type sets nothing, so an
    // entry already held under that name keeps its value.
    if (type == ElementTraits<double>::TypeId)
        set(std::move(name), read(double()));
    else if (type == ElementTraits<Poco::Int32>::TypeId)
        set(std::move(name), static_cast<int>(read(Poco::Int32())));
    else if (type == ElementTraits<Poco::Int64>::TypeId)
        set(std::move(name), read(Poco::Int64()));
    else if (type == ElementTraits<std::string>::TypeId)
        set(std::move(name), read(std::string()));
    else if (type == ElementTraits<bool>::TypeId)
        set(std::move(name), read(bool()));
    else
        logger().error("KeyVal::fromMongoDB : " + refusedTypeName(type) + " type not supported");
}

// Merges into the map: names already present are overwritten, so a caller that wants only the
// document's entries has to clear first, as readElement does.
void KeyVal::fromMongoDB(const Poco::MongoDB::Document& document)
{
    using namespace Poco::MongoDB;
    const ElementSet& elements = Mongo::BsonCodec::elementsOf(document);
    // An upper bound, since repeated names and refused types add no entry.
    entries_.reserve(entries_.size() + elements.size());
    for (auto it = elements.begin(); it != elements.end(); ++it)
    {
        const Element& element = **it;
        const std::string& name = element.name();
        // A name given twice takes its first value, as a lookup by name finds it.
        const auto sameName = [&name](const Element::Ptr& other) { return other->name() == name; };
        // Only the elements before this one are searched. In a document with a = 1, b = 2, a = 3,
        // the second a is skipped and a stays 1; without the test, set would overwrite it with 3.
        // A first a of a refused type blocks the later one too.
        if (std::any_of(elements.begin(), it, sameName))
            continue;
        addScalar(name, element.type(),
                  [&element](auto type) { return valueOf<decltype(type)>(element); });
    }
}

void KeyVal::fromBson(const Mongo::BsonView& document)
{
    // Counted first, so that the entries and the names seen take one block each.
    std::size_t fields = 0;
    document.forEach([&fields](const Mongo::BsonField&) { ++fields; });
    entries_.reserve(entries_.size() + fields);
    // The views own no text, so the document's bytes must stay in place until the second walk
    // ends.
    std::vector<std::string_view> seen;
    seen.reserve(fields);
    document.forEach(
        [&](const Mongo::BsonField& field)
        {
            if (std::find(seen.begin(), seen.end(), field.name) != seen.end())
                return;
            // Noted before the type is looked at, so a refused first element still hides a later
            // one of the same name, as in fromMongoDB.
            seen.push_back(field.name);
            addScalar(std::string(field.name), field.type,
                      [&field](auto type)
                      {
                          using T = decltype(type);
                          // if constexpr leaves one return per type. With a plain if, the lambda's
                          // deduced return type would conflict between the branches.
                          if constexpr (std::is_same_v<T, double>)
                              return field.number();
                          else if constexpr (std::is_same_v<T, Poco::Int32>)
                              return field.int32();
                          else if constexpr (std::is_same_v<T, Poco::Int64>)
                              return field.int64();
                          else if constexpr (std::is_same_v<T, bool>)
                              return field.boolean();
                          else
                              return field.string();
                      });
        });
}

template <typename Sink>
void KeyVal::writeEntries(Sink& sink) const
{
    for (const Entry& entry : entries_)
    {
        const std::string& key = entry.key;
        const Value& stored = entry.value;
        // Each alternative picks the sink call of its own type, so nothing is converted on the
        // way. After the five tests only OtherValue is left for std::get.
        if (const auto* text = std::get_if<std::string>(&stored))
            sink.string(key, *text);
        else if (const auto* number = std::get_if<double>(&stored))
            sink.number(key, *number);
        else if (const auto* integer = std::get_if<int>(&stored))
            sink.int32(key, *integer);
        else if (const auto* wide = std::get_if<Poco::Int64>(&stored))
            sink.int64(key, *wide);
        else if (const auto* flag = std::get_if<bool>(&stored))
            sink.boolean(key, *flag);
        else
            writeOther(sink, key, std::get<OtherValue>(stored).var);
    }
}

// Appends to what the document already holds; nothing is cleared or replaced.
void KeyVal::toMongoDB(Poco::MongoDB::Document& document) const
{
    DocumentSink sink{document};
    writeEntries(sink);
}

// The writer offers the calls writeEntries needs, so it serves as the sink itself. Opening and
// closing the document is left to the caller.
void KeyVal::toBson(Mongo::BsonWriter& document) const
{
    writeEntries(document);
}

void KeyVal::appendAsElement(Mongo::BsonWriter& document, std::string_view key) const
{
    // Emptiness is judged by entries, not by what gets written: a map holding just a structure is
    // not empty and gives a sub-document without elements. Both forms read back as an empty map.
    if (empty())
    {
        document.null(key);
        return;
    }
    // beginDocument and end must stay paired, or fields the caller writes next would land inside
    // this sub-document.
    document.beginDocument(key);
    toBson(document);
    document.end();
}

void KeyVal::appendAsElement(Poco::MongoDB::Document& document, const std::string& key) const
{
    // addNewDocument attaches the sub-document first and returns a reference to it, which
    // toMongoDB then fills in place.
    if (empty())
        document.add(key, Poco::MongoDB::NullValue());
    else
        toMongoDB(document.addNewDocument(key));
}

void KeyVal::readElement(const Poco::MongoDB::Document& document, const std::string& key)
{
    // Needed because fromMongoDB only adds and overwrites; entries from an earlier read would
    // otherwise survive. If reading then throws, the old entries are already gone.
    clear();
    if (document.isType<Poco::MongoDB::Document::Ptr>(key))
        fromMongoDB(*document.get<Poco::MongoDB::Document::Ptr>(key));
}

void KeyVal::readElement(Mongo::BsonLookup& document, std::string_view key)
{
    clear();
    const Mongo::BsonField field = document.find(key);
    // A missing key fails this test as well as a null or another type, and the map stays cleared.
    if (field.is<Poco::MongoDB::Document::Ptr>())
        fromBson(field.document());
}

}  // namespace DataModel
