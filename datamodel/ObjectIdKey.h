#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "datamodel/ObjectId.h"

namespace DataModel
{

// An object id's 12 bytes held as two big-endian integers, for ids sorted and looked up by the
// ten thousand: keys order as the ids' bytes do, compare with two integer comparisons instead of
// a call to memcmp, and take no allocation.
struct ObjectIdKey
{
    std::uint64_t high = 0;
    std::uint32_t low = 0;

    ObjectIdKey() = default;
    // The key of the 12 bytes at bytes.
    explicit ObjectIdKey(const unsigned char* bytes)
    {
        for (int i = 0; i < 8; ++i)
            high = high << 8 | bytes[i];
        for (int i = 8; i < 12; ++i)
            low = low << 8 | bytes[i];
    }

    // The key of an object id's text (24 hexadecimal digits, either case); none for any other
    // text.
    static std::optional<ObjectIdKey> ofText(const std::string& text)
    {
        const std::string bytes = objectIdBytes(text);
        if (bytes.empty())
            return std::nullopt;
        return ObjectIdKey(reinterpret_cast<const unsigned char*>(bytes.data()));
    }

    // Writes the 12 bytes to bytes.
    void write(unsigned char* bytes) const
    {
        for (int i = 0; i < 8; ++i)
            bytes[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i)
            bytes[8 + i] = static_cast<unsigned char>(low >> (24 - 8 * i));
    }
    // The 12 bytes as a text of that length.
    std::string bytes() const
    {
        std::string text(12, '\0');
        write(reinterpret_cast<unsigned char*>(text.data()));
        return text;
    }

    friend bool operator<(const ObjectIdKey& a, const ObjectIdKey& b)
    {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    }
    friend bool operator==(const ObjectIdKey& a, const ObjectIdKey& b)
    {
        return a.high == b.high && a.low == b.low;
    }
};

}  // namespace DataModel
