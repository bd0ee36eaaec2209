#pragma once

#include <Poco/MongoDB/ObjectId.h>

#include <string>

namespace Mongo
{

// The 12 bytes of a Poco::MongoDB::ObjectId, read and written through POCO's public interface.
// POCO gives them out only as text made with one Poco::format call per byte, or to its BSON
// writer; an id is written on every document read or stored. So every id the service makes is
// an ObjectIdWithBytes, whose bytes are read directly; of any other ObjectId they are taken from
// POCO's BSON writer through a stream, many times slower.

// A Poco::MongoDB::ObjectId that also keeps its 12 bytes where the service can read them.
class ObjectIdWithBytes : public Poco::MongoDB::ObjectId
{
public:
    // Of 24 hexadecimal digits, which the caller has checked.
    explicit ObjectIdWithBytes(const std::string& hex);
    // Of its 12 bytes.
    explicit ObjectIdWithBytes(const unsigned char* bytes);

    const unsigned char* bytes() const { return bytes_; }

private:
    unsigned char bytes_[12];
};

// Appends the 12 bytes of id to out.
void appendObjectIdBytes(std::string& out, const Poco::MongoDB::ObjectId& id);
// Appends the 24 lower-case hexadecimal digits of id to out.
void appendObjectIdHex(std::string& out, const Poco::MongoDB::ObjectId& id);
// Appends the 24 lower-case hexadecimal digits of the 12 id bytes at bytes to out.
void appendObjectIdHex(std::string& out, const unsigned char* bytes);
// The 24 lower-case hexadecimal digits of id, as id.toString() gives them.
std::string objectIdHex(const Poco::MongoDB::ObjectId& id);
// A new ObjectIdWithBytes of 24 hexadecimal digits, which the caller has checked.
Poco::MongoDB::ObjectId::Ptr objectIdFromHex(const std::string& hex);
// A new ObjectIdWithBytes holding the 12 bytes at bytes.
Poco::MongoDB::ObjectId::Ptr objectIdFromBytes(const char* bytes);

}  // namespace Mongo
