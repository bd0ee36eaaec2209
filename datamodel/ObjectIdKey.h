#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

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
        if (text.size() != 24)
            return std::nullopt;
        ObjectIdKey key;
        for (std::size_t i = 0; i < 24; ++i)
        {
            const int digit = digitValue(text[i]);
            if (digit < 0)
                return std::nullopt;
            if (i < 16)
                key.high = key.high << 4 | static_cast<unsigned>(digit);
            else
                key.low = key.low << 4 | static_cast<unsigned>(digit);
        }
        return key;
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

    // The value of a hexadecimal digit (either case), -1 for any other character.
    static int digitValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        const char lower = static_cast<char>(c | 0x20);
        return lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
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
