#include "mongo/ObjectIdBytes.h"

#include <cstring>

#include "mongo/PrivateMember.h"

namespace Mongo
{

// POCO keeps the bytes in a private array that only its BSON reader and writer may touch.
struct IdBytesTag
{
    using type = unsigned char (Poco::MongoDB::ObjectId::*)[12];
    friend type memberOf(IdBytesTag);
};

template struct PrivateMember<IdBytesTag, &Poco::MongoDB::ObjectId::_id>;

namespace
{

const unsigned char* bytesOf(const Poco::MongoDB::ObjectId& id)
{
    return id.*memberOf(IdBytesTag());
}

// An id made empty to be filled: the only public constructors take text or another id.
const Poco::MongoDB::ObjectId& zeroId()
{
    static const Poco::MongoDB::ObjectId zero(std::string(24, '0'));
    return zero;
}

}  // namespace

void appendObjectIdBytes(std::string& out, const Poco::MongoDB::ObjectId& id)
{
    out.append(reinterpret_cast<const char*>(bytesOf(id)), 12);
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
    appendObjectIdHex(out, bytesOf(id));
}

std::string objectIdHex(const Poco::MongoDB::ObjectId& id)
{
    std::string text;
    text.reserve(24);
    appendObjectIdHex(text, id);
    return text;
}

Poco::MongoDB::ObjectId::Ptr objectIdFromBytes(const char* bytes)
{
    Poco::MongoDB::ObjectId::Ptr id = new Poco::MongoDB::ObjectId(zeroId());
    std::memcpy(id.get()->*memberOf(IdBytesTag()), bytes, 12);
    return id;
}

}  // namespace Mongo
