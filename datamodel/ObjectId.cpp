/*
 * Makes new document ids and converts ids between their 24-digit text, their 12 raw bytes and
 * POCO's ObjectId. A new id joins the clock's seconds with random bytes and a counter that all
 * threads of the process share, both set up on first use. The conversions change no shared state,
 * and each checks its text first: a text that is no id gives an empty result, comes back unchanged
 * or throws, depending on the function.
 */
#include "datamodel/ObjectId.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <random>

#include "mongo/ObjectIdBytes.h"

namespace DataModel
{
namespace
{

// Random bytes fixed for the life of the process, so that two processes writing the same
// database never make the same id.
struct ProcessBytes
{
    std::array<unsigned char, 5> bytes{};
    std::uint32_t counterStart = 0;

    ProcessBytes()
    {
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<unsigned char>(device() & 0xFF);
        counterStart = device();
    }
};

const ProcessBytes& processBytes()
{
    // A function-local static is built once, on the first call, even when several threads arrive
    // together.
    static const ProcessBytes instance;
    return instance;
}

std::atomic<std::uint32_t>& counter()
{
    // Taking the start value through processBytes() makes sure the random bytes exist before the
    // counter does.
    static std::atomic<std::uint32_t> value{processBytes().counterStart};
    return value;
}

// Writes the low byteCount bytes of value to bytes, most significant first.
unsigned char* putBigEndian(unsigned char* bytes, std::uint32_t value, int byteCount)
{
    // With byteCount 3 the shifts are 16, 8 and 0, so 0x01020304 is written as 02 03 04 and its
    // top byte is dropped.
    for (int shift = 8 * (byteCount - 1); shift >= 0; shift -= 8)
        *bytes++ = static_cast<unsigned char>(value >> shift);
    return bytes;
}

}  // namespace

std::string generateObjectId()
{
    const auto seconds = static_cast<std::uint32_t>(Poco::Timestamp().epochTime());
    // The atomic step gives concurrent calls different counts. Only the low 3 bytes enter the id,
    // so the count part repeats after 16,777,216 ids; the seconds then tell the ids apart.
    const std::uint32_t count = counter().fetch_add(1) + 1;
    const auto& random = processBytes().bytes;
    std::array<unsigned char, 12> bytes{};
    unsigned char* next = putBigEndian(bytes.data(), seconds, 4);
    next = std::copy(random.begin(), random.end(), next);
    putBigEndian(next, count, 3);
    std::string text;
    text.reserve(24);
    Mongo::appendObjectIdHex(text, bytes.data());
    return text;
}

bool isObjectIdText(const std::string& text)
{
    if (text.size() != 24)
        return false;
    for (char c : text)
    {
        // The cast matters because isxdigit is undefined for a negative char.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string objectIdBytes(const std::string& text)
{
    // The value of each hexadecimal digit by character, 16 for every other character.
    static const std::array<unsigned char, 256> digitValue = []
    {
        std::array<unsigned char, 256> values{};
        values.fill(16);
        for (int digit = 0; digit < 10; ++digit)
            values['0' + digit] = static_cast<unsigned char>(digit);
        for (int letter = 0; letter < 6; ++letter)
        {
            values['a' + letter] = static_cast<unsigned char>(10 + letter);
            values['A' + letter] = static_cast<unsigned char>(10 + letter);
        }
        return values;
    }();
    if (text.size() != 24)
        return {};
    std::string bytes(12, '\0');
    for (std::size_t i = 0; i < 12; ++i)
    {
        const unsigned high = digitValue[static_cast<unsigned char>(text[2 * i])];
        const unsigned low = digitValue[static_cast<unsigned char>(text[2 * i + 1])];
        if (high > 15 || low > 15)
            return {};
        // The digits "4f" give high 4 and low 15, hence 4 * 16 + 15 = 79.
        bytes[i] = static_cast<char>(high << 4 | low);
    }
    return bytes;
}

std::string storedIdText(const std::string& text)
{
    return isObjectIdText(text) ? Poco::toLower(text) : text;
}

Poco::MongoDB::ObjectId::Ptr toObjectId(const std::string& text)
{
    if (!isObjectIdText(text))
        throw Poco::InvalidArgumentException("not an object id", text);
    return Mongo::objectIdFromHex(text);
}

std::string objectIdText(const Poco::MongoDB::ObjectId& id)
{
    return Mongo::objectIdHex(id);
}

}  // namespace DataModel
