#pragma once

#include <Poco/MongoDB/ObjectId.h>

#include <string>

namespace Mongo
{

// The 12 bytes of a Poco::MongoDB::ObjectId, read and written directly. POCO gives them out only
// as text, made with one Poco::format call per byte, or through its BSON streams; an id is
// written on every document read or stored, so these stay plain copies and a table lookup.

// Appends the 12 bytes of id to out.
void appendObjectIdBytes(std::string& out, const Poco::MongoDB::ObjectId& id);
// Appends the 24 lower-case hexadecimal digits of id to out.
void appendObjectIdHex(std::string& out, const Poco::MongoDB::ObjectId& id);
// Appends the 24 lower-case hexadecimal digits of the 12 id bytes at bytes to out.
void appendObjectIdHex(std::string& out, const unsigned char* bytes);
// The 24 lower-case hexadecimal digits of id, as id.toString() gives them.
std::string objectIdHex(const Poco::MongoDB::ObjectId& id);
// A new ObjectId holding the 12 bytes at bytes.
Poco::MongoDB::ObjectId::Ptr objectIdFromBytes(const char* bytes);

}  // namespace Mongo
