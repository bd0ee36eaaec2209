#include "mongo/BsonWriter.h"

#include <Poco/Exception.h>

#include <bit>
#include <cstdint>
#include <cstring>

namespace Mongo
{
namespace
{

template <typename T>
void appendInteger(std::string& out, T value)
{
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

}  // namespace

BsonWriter::BsonWriter(std::string& out) : out_(out)
{
    open();
}

void BsonWriter::open()
{
    starts_.push_back(out_.size());
    appendInteger<std::int32_t>(out_, 0);
}

void BsonWriter::begin(char type, std::string_view name)
{
    if (name.find('\0') != std::string_view::npos)
        throw Poco::InvalidArgumentException("BSON name or pattern holds a NUL byte");
    out_.push_back(type);
    out_.append(name);
    out_.push_back('\0');
}

void BsonWriter::string(std::string_view name, std::string_view value)
{
    begin(0x02, name);
    appendInteger(out_, static_cast<std::int32_t>(value.size() + 1));
    out_.append(value);
    out_.push_back('\0');
}

void BsonWriter::int32(std::string_view name, Poco::Int32 value)
{
    begin(0x10, name);
    appendInteger(out_, value);
}

void BsonWriter::int64(std::string_view name, Poco::Int64 value)
{
    begin(0x12, name);
    appendInteger(out_, value);
}

void BsonWriter::number(std::string_view name, double value)
{
    begin(0x01, name);
    appendInteger(out_, std::bit_cast<std::uint64_t>(value));
}

void BsonWriter::boolean(std::string_view name, bool value)
{
    begin(0x08, name);
    out_.push_back(value ? '\1' : '\0');
}

void BsonWriter::null(std::string_view name)
{
    begin(0x0A, name);
}

void BsonWriter::beginDocument(std::string_view name)
{
    begin(0x03, name);
    open();
}

void BsonWriter::beginArray(std::string_view name)
{
    begin(0x04, name);
    open();
}

void BsonWriter::end()
{
    out_.push_back('\0');
    const std::size_t start = starts_.back();
    starts_.pop_back();
    const auto size = static_cast<std::int32_t>(out_.size() - start);
    std::memcpy(out_.data() + start, &size, sizeof size);
}

void BsonWriter::document(std::string_view name, const std::string& bytes)
{
    begin(0x03, name);
    out_.append(bytes);
}

void BsonWriter::elementsOf(const std::string& bytes)
{
    out_.append(bytes, 4, bytes.size() - 5);
}

void BsonWriter::finish()
{
    end();
}

}  // namespace Mongo
