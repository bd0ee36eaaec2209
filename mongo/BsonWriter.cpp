#include "mongo/BsonWriter.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

namespace Mongo
{
namespace
{

template <typename T>
char* putInteger(char* at, T value)
{
    std::memcpy(at, &value, sizeof value);
    return at + sizeof value;
}

}  // namespace

BsonWriter::BsonWriter(std::string& out) : out_(out), size_(out.size()), first_(size_), open_(size_)
{
    open();
}

void BsonWriter::open()
{
    // Until its end, an open document's length holds how far back the one around it starts
    // (0 for the outermost): no list of starts to allocate for each document.
    const std::size_t start = size_;
    putInteger(grow(4), static_cast<std::uint32_t>(start == first_ ? 0 : start - open_));
    open_ = start;
}

void BsonWriter::extend()
{
    out_.resize(std::max(size_, std::max(out_.capacity(), 2 * out_.size())));
}

char* BsonWriter::begin(char type, std::string_view name, std::size_t valueSize)
{
    if (name.find('\0') != std::string_view::npos)
        throw Poco::InvalidArgumentException("BSON name or pattern holds a NUL byte");
    // The NULs after the name and after a string's value are those grow gives.
    char* at = grow(1 + name.size() + 1 + valueSize);
    *at = type;
    std::memcpy(at + 1, name.data(), name.size());
    return at + 1 + name.size() + 1;
}

void BsonWriter::string(std::string_view name, std::string_view value)
{
    char* at = begin(0x02, name, 4 + value.size() + 1);
    at = putInteger(at, static_cast<std::int32_t>(value.size() + 1));
    std::memcpy(at, value.data(), value.size());
}

void BsonWriter::int32(std::string_view name, Poco::Int32 value)
{
    putInteger(begin(0x10, name, sizeof value), value);
}

void BsonWriter::int64(std::string_view name, Poco::Int64 value)
{
    putInteger(begin(0x12, name, sizeof value), value);
}

void BsonWriter::number(std::string_view name, double value)
{
    putInteger(begin(0x01, name, sizeof value), std::bit_cast<std::uint64_t>(value));
}

void BsonWriter::boolean(std::string_view name, bool value)
{
    *begin(0x08, name, 1) = value ? '\1' : '\0';
}

void BsonWriter::null(std::string_view name)
{
    begin(0x0A, name, 0);
}

void BsonWriter::objectId(std::string_view name, std::string_view bytes)
{
    if (bytes.size() != 12)
        throw Poco::InvalidArgumentException("an object id is 12 bytes");
    std::memcpy(begin(0x07, name, bytes.size()), bytes.data(), bytes.size());
}

void BsonWriter::beginDocument(std::string_view name)
{
    begin(0x03, name, 0);
    open();
}

void BsonWriter::beginArray(std::string_view name)
{
    begin(0x04, name, 0);
    open();
}

void BsonWriter::end()
{
    grow(1);
    const std::size_t start = open_;
    std::uint32_t back;
    std::memcpy(&back, out_.data() + start, sizeof back);
    open_ = start - back;
    putInteger(out_.data() + start, static_cast<std::int32_t>(size_ - start));
}

void BsonWriter::document(std::string_view name, const std::string& bytes)
{
    std::memcpy(begin(0x03, name, bytes.size()), bytes.data(), bytes.size());
}

void BsonWriter::elementsOf(const std::string& bytes)
{
    const std::size_t size = bytes.size() - 5;
    std::memcpy(grow(size), bytes.data() + 4, size);
}

void BsonWriter::finish()
{
    end();
    out_.resize(size_);
}

}  // namespace Mongo
