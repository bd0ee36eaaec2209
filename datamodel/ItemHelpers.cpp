/*
 * Reads and writes fields that configuration items share, mostly in pairs: one function for a POCO
 * document and one for BSON bytes, which have to agree on defaults. The link readers settle what a
 * missing or differently typed key means and leave the links themselves to Link::readArray. The
 * number functions fall back to 0 instead of throwing on a missing key or another type.
 */
#include "datamodel/ItemHelpers.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>

#include "datamodel/Link.h"

namespace DataModel::Cfg
{

std::vector<std::string> readStoredLinkArray(const Poco::MongoDB::Document& document,
                                             const std::string& key)
{
    // Only an absent key gives the empty list; a BSON null is an element too and goes on to
    // Link::readArray.
    if (document.get(key).isNull())
    {
        return {};
    }
    return Link::readArray(document, key);
}

std::vector<std::string> readStoredLinkArray(Mongo::BsonLookup& document, std::string_view key)
{
    // Type 0 stands for a key that was not found; no BSON element has that type code.
    if (document.find(key).type == 0)
    {
        return {};
    }
    return Link::readArray(document.array(key).view());
}

std::vector<std::string> readOptionalLinkArray(const Poco::MongoDB::Document& document,
                                               const std::string& key)
{
    // isType is false for a missing key as well, so one test covers both cases.
    if (!document.isType<Poco::MongoDB::Array::Ptr>(key))
    {
        return {};
    }
    return Link::readArray(*document.get<Poco::MongoDB::Array::Ptr>(key));
}

std::vector<std::string> readOptionalLinkArray(Mongo::BsonLookup& document, std::string_view key)
{
    const Mongo::BsonField field = document.find(key);
    if (!field.is<Poco::MongoDB::Array::Ptr>())
    {
        return {};
    }
    return Link::readArray(field.document());
}

int readOccasionNumber(const Poco::MongoDB::Document& document)
{
    const Poco::Int64 number = document.get<Poco::Int64>("number", 0);
    // The 32 bits are taken back as a signed int: a stored 4294967295 reads as -1, while a stored
    // -1 reads as 0.
    return number < 0 ? 0 : static_cast<int>(static_cast<Poco::UInt32>(number));
}

void writeOccasionNumber(Poco::MongoDB::Document& document, int number)
{
    // Going through UInt32 stops the sign from spreading: -1 is stored as 4294967295. Stored as a
    // negative int64 it would read back as 0.
    document.add("number", static_cast<Poco::Int64>(static_cast<Poco::UInt32>(number)));
}

int readOccasionNumber(Mongo::BsonLookup& document)
{
    const Mongo::BsonField field = document.find("number");
    const Poco::Int64 number = field.is<Poco::Int64>() ? field.int64() : 0;
    return number < 0 ? 0 : static_cast<int>(static_cast<Poco::UInt32>(number));
}

void writeOccasionNumber(Mongo::BsonWriter& document, int number)
{
    document.int64("number", static_cast<Poco::Int64>(static_cast<Poco::UInt32>(number)));
}

Poco::Int32 readInt32(Mongo::BsonLookup& document, std::string_view key)
{
    const Mongo::BsonField field = document.find(key);
    // There is no conversion between number types: an int64 or a double holding 5 also reads as 0.
    return field.is<Poco::Int32>() ? field.int32() : 0;
}

std::string failedToLocate(const std::string& collection, const std::string& id)
{
    return Poco::format("Failed to locate '%s.%s'", collection, id);
}

}  // namespace DataModel::Cfg
