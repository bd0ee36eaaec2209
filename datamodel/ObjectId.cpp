#include "datamodel/ObjectId.h"

#include <Poco/Exception.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>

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
    static const ProcessBytes instance;
    return instance;
}

std::atomic<std::uint32_t>& counter()
{
    static std::atomic<std::uint32_t> value{processBytes().counterStart};
    return value;
}

void putHex(std::string& out, unsigned char byte)
{
    static const char digits[] = "0123456789abcdef";
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
}

}  // namespace

std::string generateObjectId()
{
    const auto seconds = static_cast<std::uint32_t>(Poco::Timestamp().epochTime());
    const std::uint32_t count = counter().fetch_add(1) + 1;
    std::string text;
    text.reserve(24);
    for (int shift = 24; shift >= 0; shift -= 8)
        putHex(text, static_cast<unsigned char>(seconds >> shift));
    for (unsigned char b : processBytes().bytes)
        putHex(text, b);
    for (int shift = 16; shift >= 0; shift -= 8)
        putHex(text, static_cast<unsigned char>(count >> shift));
    return text;
}

bool isObjectIdText(const std::string& text)
{
    if (text.size() != 24)
        return false;
    for (char c : text)
    {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

std::string storedIdText(const std::string& text)
{
    return isObjectIdText(text) ? Poco::toLower(text) : text;
}

Poco::MongoDB::ObjectId::Ptr toObjectId(const std::string& text)
{
    if (!isObjectIdText(text))
        throw Poco::InvalidArgumentException("not an object id", text);
    return new Poco::MongoDB::ObjectId(text);
}

std::string objectIdText(const Poco::MongoDB::ObjectId& id)
{
    return Mongo::objectIdHex(id);
}

}  // namespace DataModel
