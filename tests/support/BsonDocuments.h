#pragma once

#include <Poco/BinaryReader.h>
#include <Poco/BinaryWriter.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Document.h>

#include <sstream>
#include <string>
#include <vector>

namespace Testing
{

// The document as it comes back from its BSON bytes, as a server would return it.
inline Poco::MongoDB::Document::Ptr bsonRoundTrip(Poco::MongoDB::Document& document)
{
    std::stringstream bytes;
    Poco::BinaryWriter writer(bytes, Poco::BinaryWriter::LITTLE_ENDIAN_BYTE_ORDER);
    document.write(writer);
    writer.flush();
    Poco::BinaryReader reader(bytes, Poco::BinaryReader::LITTLE_ENDIAN_BYTE_ORDER);
    Poco::MongoDB::Document::Ptr read = new Poco::MongoDB::Document();
    read->read(reader);
    return read;
}

inline std::vector<std::string> elementNames(const Poco::MongoDB::Document& document)
{
    std::vector<std::string> names;
    document.elementNames(names);
    return names;
}

enum class LayoutDepth
{
    TopLevel,  // the document's own elements only
    Whole,     // every depth, with scalar values
};

// Element names, BSON type numbers and order of a document as one line of "name:type" pairs
// separated by spaces ("_id:7 name:2"). With LayoutDepth::Whole, sub-documents and arrays
// follow in braces and scalar values (double, string, ObjectId, bool, int32) after "=".
inline std::string layout(const Poco::MongoDB::Document& document,
                          LayoutDepth depth = LayoutDepth::Whole)
{
    std::string text;
    for (const std::string& name : elementNames(document))
    {
        const Poco::MongoDB::Element::Ptr element = document.get(name);
        const int type = element->type();
        text += (text.empty() ? "" : " ") + name + ":" + std::to_string(type);
        if (depth == LayoutDepth::TopLevel)
            continue;
        if (type == 3)
            text += "{" + layout(*document.get<Poco::MongoDB::Document::Ptr>(name)) + "}";
        else if (type == 4)
            text += "{" + layout(*document.get<Poco::MongoDB::Array::Ptr>(name)) + "}";
        else if (type == 1 || type == 2 || type == 7 || type == 8 || type == 16)
            text += "=" + element->toString();
    }
    return text;
}

}  // namespace Testing
