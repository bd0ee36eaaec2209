/*
 * Appends BSON elements to a caller's string and fills in each document's length once it closes.
 * The constructor opens the outermost document, beginDocument and beginArray nest others inside
 * it, and end and finish close them from the innermost outwards. The unfinished length slots
 * themselves link the open documents, with open_ at the innermost.
 */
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
    // resize fills the new room with zeros, which begin and close count on for their NULs.
    out_.resize(std::max(size_, std::max(out_.capacity(), 2 * out_.size())));
}

void BsonWriter::refuseName()
{
    throw Poco::InvalidArgumentException("BSON name or pattern holds a NUL byte");
}

void BsonWriter::number(std::string_view name, double value)
{
    putInteger(begin(0x01, name, sizeof value), std::bit_cast<std::uint64_t>(value));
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
    if (open_ == first_)
        throw Poco::IllegalStateException("BSON writer: end without an open sub-document");
    close();
}

void BsonWriter::close()
{
    grow(1);
    const std::size_t start = open_;
    std::uint32_t back;
    // Read before the length overwrites it. With the outermost document at 0 and an empty array
    // "a" as its first element, the slot at 7 holds 7: open_ returns to 0 and the length becomes
    // 5.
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
    // Leaves out the 4 length bytes and the closing NUL, so an empty document's 5 bytes add
    // nothing.
    const std::size_t size = bytes.size() - 5;
    std::memcpy(grow(size), bytes.data() + 4, size);
}

void BsonWriter::finish()
{
    if (open_ != first_)
        throw Poco::IllegalStateException("BSON writer: finished with a sub-document still open");
    close();
    // Cuts off the zeros that extend grew ahead.
    out_.resize(size_);
}

}  // namespace Mongo
