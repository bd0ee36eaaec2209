#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/MongoDB/Document.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

    // Replaces the value of key, or inserts it.
    void set(const std::string& key, const Poco::Dynamic::Var& value);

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
    void readElement(const Mongo::BsonView& document, std::string_view key);

private:
    using Entry = std::pair<std::string, Poco::Dynamic::Var>;

    // Writes the elements of toMongoDB through sink's calls (those of Mongo::BsonWriter).
    template <typename Sink>
    void writeEntries(Sink& sink) const;

    // Sets name to the value of a scalar of BSON type code type, which read(T()) gives as T;
    // logs and skips any other type.
    template <typename Read>
    void addScalar(const std::string& name, int type, Read read);

    // The entry of key, or where it would stand.
    std::vector<Entry>::const_iterator lowerBound(const std::string& key) const;
    // The value of key, or null.
    const Poco::Dynamic::Var* find(const std::string& key) const;

    // In byte-wise key order. A map holds a few keys, and items hold thousands of maps: a sorted
    // vector is one block where a tree takes one per entry.
    std::vector<Entry> entries_;
};

}  // namespace DataModel
