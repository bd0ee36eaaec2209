#pragma once

#include <Poco/Types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace Mongo
{

// Writes one BSON document element by element into a string, for a writer of many documents
// that would otherwise build a Poco::MongoDB::Document of each only to encode it. The bytes are
// those BsonCodec::encode gives for a document of the same elements, and a name holding a NUL
// byte throws the same Poco::InvalidArgumentException.
class BsonWriter
{
public:
    // Starts the document at the end of out, which must outlive the writer. Until finish, out
    // may hold zeros past the bytes written.
    explicit BsonWriter(std::string& out);

    // The writers of the commonest elements are inline: a name given as a literal is then
    // checked and copied with its size known.
    void string(std::string_view name, std::string_view value)
    {
        char* at = begin(0x02, name, 4 + value.size() + 1);
        const auto size = static_cast<std::int32_t>(value.size() + 1);
        std::memcpy(at, &size, sizeof size);
        std::memcpy(at + 4, value.data(), value.size());
    }
    void int32(std::string_view name, Poco::Int32 value)
    {
        std::memcpy(begin(0x10, name, sizeof value), &value, sizeof value);
    }
    void int64(std::string_view name, Poco::Int64 value)
    {
        std::memcpy(begin(0x12, name, sizeof value), &value, sizeof value);
    }
    void number(std::string_view name, double value);
    void boolean(std::string_view name, bool value) { *begin(0x08, name, 1) = value ? 1 : 0; }
    void null(std::string_view name) { begin(0x0A, name, 0); }
    // An ObjectId of its 12 bytes (Poco::InvalidArgumentException for another length).
    void objectId(std::string_view name, std::string_view bytes);

    // Starts a sub-document or an array under name; end closes the one started last, and throws
    // Poco::IllegalStateException when none is open.
    void beginDocument(std::string_view name);
    void beginArray(std::string_view name);
    void end();
    // A sub-document under name given as a whole document's bytes (as BsonCodec::encode makes).
    void document(std::string_view name, const std::string& bytes);
    // The elements of a whole document's bytes, appended in their order.
    void elementsOf(const std::string& bytes);

    // Closes the document; out then holds it whole. Nothing may be written after it. Throws
    // Poco::IllegalStateException while a sub-document or an array is still open: the bytes
    // would be no document.
    void finish();

private:
    // Appends an element's type and name and size bytes of zeros for its value; answers where
    // the value goes.
    char* begin(char type, std::string_view name, std::size_t valueSize)
    {
        if (name.find('\0') != std::string_view::npos)
            refuseName();
        // The NULs after the name and after a string's value are those grow gives.
        char* at = grow(1 + name.size() + 1 + valueSize);
        *at = type;
        std::memcpy(at + 1, name.data(), name.size());
        return at + 1 + name.size() + 1;
    }
    // Throws the exception of a name holding a NUL byte.
    [[noreturn]] static void refuseName();
    void open();
    // Closes the innermost open document.
    void close();
    // Appends size bytes of zeros; answers where they start. Elements are written by the
    // hundred thousand: out_ grows ahead of the bytes written (by doubling, in extend), so
    // that an element costs one size check.
    char* grow(std::size_t size)
    {
        const std::size_t at = size_;
        size_ += size;
        if (size_ > out_.size())
            extend();
        return out_.data() + at;
    }
    // Makes out_ at least size_ bytes long, zeros past what it held.
    void extend();

    std::string& out_;
    // The bytes written to out_; out_ is zeros past them.
    std::size_t size_;
    // Where the outermost document's length goes, and the innermost open one's.
    std::size_t first_;
    std::size_t open_;
};

}  // namespace Mongo
