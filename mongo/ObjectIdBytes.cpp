#include "mongo/ObjectIdBytes.h"

#include <Poco/BinaryWriter.h>
#include <Poco/MemoryStream.h>
#include <Poco/MongoDB/BSONWriter.h>

#include <cstring>
#include <typeinfo>

namespace Mongo
{

namespace
{

unsigned char digitValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return static_cast<unsigned char>(digit - '0');
    if (digit >= 'a' && digit <= 'f')
        return static_cast<unsigned char>(digit - 'a' + 10);
    return static_cast<unsigned char>(digit - 'A' + 10);
}

// The bytes of an id the service made, or null for any other.
const unsigned char* bytesIfKnown(const Poco::MongoDB::ObjectId& id)
{
    // Nothing derives from ObjectIdWithBytes, so a type comparison stands for a cast.
    return typeid(id) == typeid(ObjectIdWithBytes)
               ? static_cast<const ObjectIdWithBytes&>(id).bytes()
               : nullptr;
}

// The text of 12 id bytes for POCO's constructor, in a buffer of the thread's that is not
// allocated again for every id.
const std::string& hexOf(const unsigned char* bytes)
{
    thread_local std::string text;
    text.clear();
    appendObjectIdHex(text, bytes);
    return text;
}

}  // namespace

ObjectIdWithBytes::ObjectIdWithBytes(const unsigned char* bytes)
    : Poco::MongoDB::ObjectId(hexOf(bytes))
{
    std::memcpy(bytes_, bytes, sizeof bytes_);
}

ObjectIdWithBytes::ObjectIdWithBytes(const std::string& hex) : Poco::MongoDB::ObjectId(hex)
{
    for (std::size_t i = 0; i < 12; ++i)
        bytes_[i] =
            static_cast<unsigned char>(digitValue(hex[2 * i]) << 4 | digitValue(hex[2 * i + 1]));
}

void appendObjectIdBytes(std::string& out, const Poco::MongoDB::ObjectId& id)
{
    if (const unsigned char* bytes = bytesIfKnown(id))
    {
        out.append(reinterpret_cast<const char*>(bytes), 12);
        return;
    }
    // POCO's writer takes a pointer to the id, by reference to a modifiable one.
    Poco::MongoDB::ObjectId::Ptr written = new Poco::MongoDB::ObjectId(id);
    char bytes[12];
    Poco::MemoryOutputStream stream(bytes, sizeof bytes);
    Poco::BinaryWriter writer(stream);
    Poco::MongoDB::BSONWriter(writer).write(written);
    out.append(bytes, sizeof bytes);
}

void appendObjectIdHex(std::string& out, const unsigned char* bytes)
{
    static const char digits[] = "0123456789abcdef";
    char text[24];
    for (int i = 0; i < 12; ++i)
    {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    out.append(text, sizeof text);
}

void appendObjectIdHex(std::string& out, const Poco::MongoDB::ObjectId& id)
{
    if (const unsigned char* bytes = bytesIfKnown(id))
    {
        appendObjectIdHex(out, bytes);
        return;
    }
    std::string bytes;
    appendObjectIdBytes(bytes, id);
    appendObjectIdHex(out, reinterpret_cast<const unsigned char*>(bytes.data()));
}

std::string objectIdHex(const Poco::MongoDB::ObjectId& id)
{
    std::string text;
    text.reserve(24);
    appendObjectIdHex(text, id);
    return text;
}

Poco::MongoDB::ObjectId::Ptr objectIdFromHex(const std::string& hex)
{
    return new ObjectIdWithBytes(hex);
}

Poco::MongoDB::ObjectId::Ptr objectIdFromBytes(const char* bytes)
{
    return new ObjectIdWithBytes(reinterpret_cast<const unsigned char*>(bytes));
}

}  // namespace Mongo
