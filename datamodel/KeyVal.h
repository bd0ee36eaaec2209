#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Document.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mongo/BsonView.h"
#include "mongo/BsonWriter.h"

namespace DataModel
{

// An open-ended map from key to scalar value (bool, int, Poco::Int64, double, string), kept in
// byte-wise key order, that converts itself from and to a MongoDB sub-document and to a JSON
// object. Items use it for their "edc-information" and "type-information". Copying copies the
// entries. Conversion problems of single entries are logged on "DataModel.KeyVal" and skipped.
class KeyVal
{
public:
    using Visitor = std::function<void(const std::string&, const Poco::Dynamic::Var&)>;

    KeyVal() = default;

    // Replaces the value of key, or inserts it. Any value a Var takes; a bool, int, Poco::Int64,
    // double or std::string (a text literal as well) goes in as it is, without a Var.
    template <typename T>
    void set(std::string key, T&& value)
    {
        put(std::move(key), toValue(std::forward<T>(value)));
    }

    // The value of key (or defaultValue when the key is missing) as text. Throws
    // Poco::InvalidAccessException for an empty value, and POCO's conversion exceptions.
    std::string get(const std::string& key, const Poco::Dynamic::Var& defaultValue) const;
    // As get(key, std::string()), without making a default value.
    std::string text(const std::string& key) const;

    // The number that Poco::NumberParser::tryParseFloat(text(key), value, '.', ',') reads,
    // taken from the stored value without formatting and parsing it where the value allows: a
    // finite double, an int or a Poco::Int64. Empty for any other value (text, a boolean, an
    // infinity or NaN, whose text reads as no number) and for a missing key: callers parse the
    // text then, which keeps its outcome and errors.
    std::optional<double> number(const std::string& key) const;

    // A new JSON object (members in key order) with one member per entry.
    Poco::JSON::Object::Ptr toJSON() const;

    void clear() { entries_.clear(); }
    bool empty() const { return entries_.empty(); }

    // Calls visit once per entry, in key order.
    void forEach(Visitor visit) const;

    // Adds the scalar elements of document (double, string, bool, int32, int64); other element
    // types are logged and skipped. Entries not in the document stay.
    void fromMongoDB(const Poco::MongoDB::Document& document);
    // As fromMongoDB, from the document's bytes.
    void fromBson(const Mongo::BsonView& document);

    // Appends one element per entry: bool, int32 for an int, int64 for a 64-bit integer, double,
    // string. Structures, arrays and empty values are logged and skipped.
    void toMongoDB(Poco::MongoDB::Document& document) const;
    // As toMongoDB, into the document the writer has open.
    void toBson(Mongo::BsonWriter& document) const;

    // How items store a map under a key: a sub-document of the entries, or a null element when
    // the map is empty.
    void appendAsElement(Poco::MongoDB::Document& document, const std::string& key) const;
    // As the one above, the bytes of the same elements.
    void appendAsElement(Mongo::BsonWriter& document, std::string_view key) const;
    // Empties the map, then reads the sub-document under key; any other element type (null
    // included) leaves the map empty.
    void readElement(const Poco::MongoDB::Document& document, const std::string& key);
    void readElement(Mongo::BsonLookup& document, std::string_view key);

private:
    // A value other than the five scalars (an unsigned, a structure, an empty Var, ...), kept as
    // it was given. Moving one swaps the Var's holder, since Var has no move: the entries'
    // vector then moves its values instead of cloning them.
    struct OtherValue
    {
        explicit OtherValue(const Poco::Dynamic::Var& value) : var(value) {}
        OtherValue(const OtherValue&) = default;
        OtherValue& operator=(const OtherValue&) = default;
        OtherValue(OtherValue&& other) noexcept { var.swap(other.var); }
        OtherValue& operator=(OtherValue&& other) noexcept
        {
            var.swap(other.var);
            return *this;
        }

        Poco::Dynamic::Var var;
    };

    // A value as the map holds it: the scalars stored documents give, in place rather than in
    // a Var's heap-held holder (items hold thousands of maps), or any other Var.
    using Value = std::variant<std::string, double, int, Poco::Int64, bool, OtherValue>;

    struct Entry
    {
        std::string key;
        Value value;
    };
    static_assert(std::is_nothrow_move_constructible_v<Entry>,
                  "the entries' vector moves its entries when it grows");

    // The value as the map holds it.
    template <typename T>
    static Value toValue(T&& value)
    {
        using Plain = std::decay_t<T>;
        if constexpr (std::is_same_v<Plain, std::string> || std::is_same_v<Plain, double> ||
                      std::is_same_v<Plain, int> || std::is_same_v<Plain, Poco::Int64> ||
                      std::is_same_v<Plain, bool>)
            return Value(std::in_place_type<Plain>, std::forward<T>(value));
        else if constexpr (std::is_same_v<Plain, const char*> || std::is_same_v<Plain, char*>)
            return Value(std::in_place_type<std::string>, value);
        else if constexpr (std::is_same_v<Plain, Poco::Dynamic::Var>)
            return fromVar(value);
        else
            return fromVar(Poco::Dynamic::Var(value));
    }
    // The scalar of a Var of one of the five types, or the Var itself.
    static Value fromVar(const Poco::Dynamic::Var& value);
    // The Var a value stands for: of the type and value it was given as.
    static Poco::Dynamic::Var toVar(const Value& value);
    // As get's text of the value.
    static std::string textOf(const Value& value);

    // Replaces the value of key, or inserts it.
    void put(std::string key, Value value);

    // Writes the elements of toMongoDB through sink's calls (those of Mongo::BsonWriter).
    template <typename Sink>
    void writeEntries(Sink& sink) const;

    // Sets name to the value of a scalar of BSON type code type, which read(T()) gives as T;
    // logs and skips any other type.
    template <typename Read>
    void addScalar(std::string name, int type, Read read);

    // The entry of key, or where it would stand.
    std::vector<Entry>::const_iterator lowerBound(const std::string& key) const;
    // The value of key, or null.
    const Value* find(const std::string& key) const;

    // In byte-wise key order. A map holds a few keys, and items hold thousands of maps: a sorted
    // vector is one block where a tree takes one per entry.
    std::vector<Entry> entries_;
};

}  // namespace DataModel
