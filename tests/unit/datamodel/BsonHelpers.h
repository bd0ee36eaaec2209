#pragma once

#include <Poco/BinaryReader.h>
#include <Poco/BinaryWriter.h>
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

}  // namespace Testing
