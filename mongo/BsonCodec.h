#pragma once

#include <Poco/MongoDB/Document.h>

#include <cstddef>
#include <string>

namespace Mongo
{

// Converts between Poco::MongoDB::Document and BSON bytes. Field order and element names are
// kept exactly as given, also inside arrays (an array's elements keep names such as
// "0000000000"), so that a decoded document encodes to the same bytes. Covered types: double,
// string, document, array, binary, ObjectId, bool, UTC datetime, null, regular expression,
// JavaScript code, int32, timestamp and int64.
class BsonCodec
{
public:
    // Throws UnsupportedTypeException for an element of a type outside the list above and
    // Poco::InvalidArgumentException for a name holding a NUL byte or a null value pointer.
    static std::string encode(const Poco::MongoDB::Document& document);

    // Parses exactly one BSON document of `size` bytes. Throws Poco::DataFormatException on
    // malformed input and UnsupportedTypeException (naming the type) for a type the document
    // classes cannot hold.
    static Poco::MongoDB::Document::Ptr decode(const void* data, std::size_t size);
    static Poco::MongoDB::Document::Ptr decode(const std::string& bytes);
    // Throws what decode throws for the same bytes, and makes nothing: for a reader that takes
    // the fields from the bytes themselves (BsonView).
    static void check(const void* data, std::size_t size);

    // A document made of one encoded already (`fields`, a whole document's bytes as encode gives
    // them) without decoding it: {name: fields}. Throws Poco::DataFormatException when fields is
    // no document's frame.
    static std::string nested(const std::string& name, const std::string& fields);

    // The elements of document in their order, duplicates included, for a caller that reads
    // every element (POCO's Document has no iterator; a lookup by name searches the list).
    static const Poco::MongoDB::ElementSet& elementsOf(const Poco::MongoDB::Document& document);
};

}  // namespace Mongo
