#pragma once

#include <string>
#include <vector>

namespace DataModel::Cfg
{

// The attributes the data model reads from the stored items: for each collection of documents
// and each attribute it reads (a field without "_"), the BSON type it reads it as and whether it
// takes a null in its place. A value of another type reads as a default or as missing, or
// keeps the item from the patients' queries, so other writers (the JSON:API) are held to these
// types. Attributes not listed are the writers' own: the data model does not read them.
struct AttributeField
{
    enum class Kind
    {
        Text,
        Boolean,
        Int32,  // an integer within 32 bits, stored as int32
        Int64,  // an integer, stored as int64
        Object,
        List
    };

    std::string holder;  // the collection of the documents that hold the attribute
    std::string name;
    Kind kind;
    bool nullable;  // a null is read as "none" (the data model writes one for an empty value)

    // The attribute of the holder's documents; null when the data model does not read it.
    static const AttributeField* find(const std::string& holder, const std::string& name);
    static const std::vector<AttributeField>& all();
    // What the attribute takes, as an error names it: "a text", "an integer", "an object or
    // null", ...
    std::string takes() const;
};

}  // namespace DataModel::Cfg
