#pragma once

#include <Poco/Types.h>

#include <string>
#include <vector>

namespace DataModel::Cfg
{

// The attributes the data model reads from the stored items: for each collection of documents
// and each attribute it reads (a field without "_"), the BSON type it reads it as, the form of a
// text it parses (a hexadecimal branch), the range of an integer it reads as it was written, and
// whether it takes a null in its place. A value of another type reads as a default or as
// missing, or keeps the item from the patients' queries; a text it cannot parse fails every read
// of the item, and an integer out of range reads as another number. So other writers (the
// JSON:API) are held to these. Attributes not listed are the writers' own: the data model does
// not read them.
struct AttributeField
{
    enum class Kind
    {
        Text,
        HexText,  // a text the data model parses as a hexadecimal number of 32 bits
        Boolean,
        Int32,  // an integer within 32 bits, stored as int32
        Int64,  // an integer within least and most, stored as int64
        Object,
        List
    };

    std::string holder;  // the collection of the documents that hold the attribute
    std::string name;
    Kind kind;
    bool nullable;  // a null is read as "none" (the data model writes one for an empty value)
    // The integers the data model reads as written (Int32, Int64).
    Poco::Int64 least = 0;
    Poco::Int64 most = 0;

    // The attribute of the holder's documents; null when the data model does not read it.
    static const AttributeField* find(const std::string& holder, const std::string& name);
    static const std::vector<AttributeField>& all();
    // Whether the data model reads the text (of a Text or HexText attribute) or the integer (of
    // an Int32 or Int64 one) as it was written.
    bool readsText(const std::string& text) const;
    bool readsInteger(Poco::Int64 value) const;
    // What the attribute takes, as an error names it: "a text", "an integer from 0 to
    // 4294967295", "an object or null", ...
    std::string takes() const;
};

}  // namespace DataModel::Cfg
