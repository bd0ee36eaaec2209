#pragma once

#include <Poco/Types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Mongo
{

// Writes one BSON document element by element into a string, for a writer of many documents
// that would otherwise build a Poco::MongoDB::Document of each only to encode it. The bytes are
// those BsonCodec::encode gives for a document of the same elements, and a name holding a NUL
// byte throws the same Poco::InvalidArgumentException.
class BsonWriter
{
public:
    // Starts the document at the end of out, which must outlive the writer.
    explicit BsonWriter(std::string& out);

    void string(std::string_view name, std::string_view value);
    void int32(std::string_view name, Poco::Int32 value);
    void int64(std::string_view name, Poco::Int64 value);
    void number(std::string_view name, double value);
    void boolean(std::string_view name, bool value);
    void null(std::string_view name);

    // Starts a sub-document or an array under name; end closes the one started last.
    void beginDocument(std::string_view name);
    void beginArray(std::string_view name);
    void end();
    // A sub-document under name given as a whole document's bytes (as BsonCodec::encode makes).
    void document(std::string_view name, const std::string& bytes);
    // The elements of a whole document's bytes, appended in their order.
    void elementsOf(const std::string& bytes);

    // Closes the document; out then holds it whole. Nothing may be written after it.
    void finish();

private:
    void begin(char type, std::string_view name);
    void open();

    std::string& out_;
    // Where each open document's length goes, the outermost first.
    std::vector<std::size_t> starts_;
};

}  // namespace Mongo
