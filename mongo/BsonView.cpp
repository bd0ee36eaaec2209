#include "mongo/BsonView.h"

#include <Poco/Exception.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "mongo/BsonCodec.h"
#include "mongo/ObjectIdBytes.h"

namespace Mongo
{
namespace
{

template <typename T>
T integerAt(const char* at)
{
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

std::size_t cStringSize(const char* at)
{
    return std::strlen(at) + 1;
}

// One of 64 bits for a name, from its size, its first byte and its last two: cheap, apart for
// every name the items store (the multipliers were chosen for that), and apart for 64
// consecutive array indexes, whose last two digits count up.
std::uint64_t nameBit(std::string_view name)
{
    std::size_t bit = name.size() * 43;
    if (!name.empty())
        bit +=
            static_cast<unsigned char>(name.front()) * 7u + static_cast<unsigned char>(name.back());
    if (name.size() > 1)
        bit += static_cast<unsigned char>(name[name.size() - 2]) * 10u;
    return std::uint64_t{1} << (bit % 64);
}

}  // namespace

std::string BsonField::string() const
{
    return std::string(value + 4, static_cast<std::size_t>(integerAt<std::int32_t>(value) - 1));
}

double BsonField::number() const
{
    return std::bit_cast<double>(integerAt<std::uint64_t>(value));
}

Poco::Int32 BsonField::int32() const
{
    return integerAt<Poco::Int32>(value);
}

Poco::Int64 BsonField::int64() const
{
    return integerAt<Poco::Int64>(value);
}

bool BsonField::boolean() const
{
    return *value == 1;
}

BsonView BsonField::document() const
{
    return BsonView(value, static_cast<std::size_t>(integerAt<std::int32_t>(value)));
}

std::string BsonField::objectIdHex() const
{
    std::string text;
    text.reserve(24);
    appendObjectIdHex(text, reinterpret_cast<const unsigned char*>(value));
    return text;
}

BsonView BsonView::checked(const void* data, std::size_t size)
{
    BsonCodec::check(data, size);
    return BsonView(static_cast<const char*>(data), size);
}

BsonField BsonView::fieldAt(const char* pos)
{
    BsonField field;
    field.type = static_cast<unsigned char>(*pos);
    const char* name = pos + 1;
    const std::size_t nameSize = cStringSize(name);
    field.name = std::string_view(name, nameSize - 1);
    field.value = name + nameSize;
    return field;
}

std::size_t BsonView::valueSize(const BsonField& field)
{
    // The types BsonCodec::check accepts.
    switch (field.type)
    {
        case 0x01:
        case 0x09:
        case 0x11:
        case 0x12:
            return 8;
        case 0x02:
        case 0x0D:
            return 4 + static_cast<std::size_t>(integerAt<std::int32_t>(field.value));
        case 0x03:
        case 0x04:
            return static_cast<std::size_t>(integerAt<std::int32_t>(field.value));
        case 0x05:
            return 5 + static_cast<std::size_t>(integerAt<std::int32_t>(field.value));
        case 0x07:
            return 12;
        case 0x08:
            return 1;
        case 0x0A:
            return 0;
        case 0x0B:
        {
            const std::size_t pattern = cStringSize(field.value);
            return pattern + cStringSize(field.value + pattern);
        }
        case 0x10:
            return 4;
        default:
            throw Poco::IllegalStateException("BSON view of bytes that were not checked");
    }
}

BsonField BsonLookup::find(std::string_view name)
{
    // Items read their fields mostly in the order they were stored: a lookup goes on from
    // where the walk of the last ones stopped, unless the name may be among the fields
    // already walked (their bits in walked_), so that each field is walked once and a name
    // given twice still finds its first element.
    const char* pos = (walked_ & nameBit(name)) != 0 ? view_.data() + 4 : next_;
    while (*pos != '\0')
    {
        const BsonField field = BsonView::fieldAt(pos);
        const char* after = field.value + BsonView::valueSize(field);
        if (pos >= next_)
        {
            walked_ |= nameBit(field.name);
            next_ = after;
        }
        if (field.name == name)
            return field;
        pos = after;
    }
    return {};
}

BsonField BsonLookup::require(std::string_view name, int type)
{
    const BsonField field = find(name);
    if (field.type == 0)
        throw Poco::NotFoundException(std::string(name));
    if (field.type != type)
        throw Poco::BadCastException("Invalid type mismatch!");
    return field;
}

std::string BsonLookup::string(std::string_view name)
{
    return require(name, 0x02).string();
}

BsonLookup BsonLookup::document(std::string_view name)
{
    return BsonLookup(require(name, 0x03).document());
}

BsonLookup BsonLookup::array(std::string_view name)
{
    return BsonLookup(require(name, 0x04).document());
}

}  // namespace Mongo
