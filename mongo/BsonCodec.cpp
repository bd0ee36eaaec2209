/*
 * Converts between POCO's MongoDB documents and BSON bytes, and can also check bytes or wrap
 * encoded ones without building a document. Encoder and Decoder mirror each other: document()
 * handles the length, the elements and the closing NUL, element() switches on the type byte, and
 * the two call each other for nested documents and arrays. The encoder appends to one string,
 * while the decoder moves a read position through the caller's bytes and narrows its end to the
 * document it is in. Unsupported types and malformed input end in exceptions, so callers never
 * receive a partial result.
 */
#include "mongo/BsonCodec.h"

#include <Poco/Format.h>
#include <Poco/MongoDB/Array.h>
#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <Poco/NumberFormatter.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <typeinfo>

#include "mongo/MongoException.h"
#include "mongo/ObjectIdBytes.h"

namespace Mongo
{

// Both directions copy integers with memcpy in the machine's own byte order, and BSON is
// little-endian; on a big-endian machine each length and number would come out reversed.
static_assert(std::endian::native == std::endian::little, "BSON is written as native integers");

using Poco::MongoDB::Array;
using Poco::MongoDB::Binary;
using Poco::MongoDB::BSONTimestamp;
using Poco::MongoDB::ConcreteElement;
using Poco::MongoDB::Document;
using Poco::MongoDB::Element;
using Poco::MongoDB::ElementSet;
using Poco::MongoDB::JavaScriptCode;
using Poco::MongoDB::NullValue;
using Poco::MongoDB::ObjectId;
using Poco::MongoDB::RegularExpression;

namespace
{

// Document keeps its elements in a protected list without a public iterator; this reads it in
// order, duplicates included.
struct ElementAccess : Document
{
    // Naming the protected member through the derived struct satisfies the access check, yet the
    // resulting member pointer belongs to Document and so applies to any document. No cast to
    // ElementAccess takes place, and the reference is valid only as long as the document.
    static const ElementSet& of(const Document& document)
    {
        return document.*(&ElementAccess::_elements);
    }
};

// MongoDB refuses deeper documents; the limit keeps hostile input from exhausting the stack.
constexpr int maxDepth = 200;

// Gives the wording for exception messages of both directions. Codes without a case, supported
// ones included, appear as at least two hex digits, such as "unknown type 0x02".
std::string typeName(int type)
{
    switch (type)
    {
        case 0x06:
            return "undefined (0x06)";
        case 0x0C:
            return "DBPointer (0x0C)";
        case 0x0E:
            return "symbol (0x0E)";
        case 0x0F:
            return "JavaScript code with scope (0x0F)";
        case 0x13:
            return "decimal128 (0x13)";
        case 0x7F:
            return "max key (0x7F)";
        case 0xFF:
            return "min key (0xFF)";
        default:
            return Poco::format("unknown type 0x%s", Poco::NumberFormatter::formatHex(type, 2));
    }
}

// Appends to a string owned by the caller, which must outlive the encoder. After an exception that
// string holds an unfinished document, so it has to be discarded, as encode() does with its local
// one.
class Encoder
{
public:
    explicit Encoder(std::string& out) : out_(out) {}

    // The outermost document has depth 0 and each nested document or array adds one, so depth 200
    // is still written and 201 throws.
    void document(const Document& document, int depth)
    {
        if (depth > maxDepth)
            throw Poco::InvalidArgumentException("BSON document nested too deeply");
        // An offset rather than a pointer, because appending may move the string's storage before
        // the length is filled in.
        const std::size_t start = out_.size();
        // Holds the place of the length, which is known only after all elements have been written.
        integer<std::int32_t>(0);
        for (const Element::Ptr& element : ElementAccess::of(document))
        {
            if (element.isNull())
                throw Poco::InvalidArgumentException("null element in a BSON document");
            // The loop variable hides the method of the same name, hence the explicit this.
            this->element(*element, depth);
        }
        out_.push_back('\0');
        // The length counts its own four bytes and the closing NUL, so an empty document gives 5.
        // Subtracting start keeps a nested document from counting the bytes of its parents.
        const auto size = static_cast<std::int32_t>(out_.size() - start);
        std::memcpy(out_.data() + start, &size, sizeof size);
    }

private:
    // The value of an element of exactly ConcreteElement<T> (nothing derives from it, so a type
    // comparison stands for a cast). A text comes as a copy, POCO's only public way to it other
    // than its BSON writer, whose stream costs more than the copy for texts of every size.
    template <typename T>
    static T valueOf(const Element& element)
    {
        // The switch in element() trusts the type code; this check confirms that the C++ class
        // agrees with it before the cast, and throws otherwise.
        if (typeid(element) != typeid(ConcreteElement<T>))
            throw UnsupportedTypeException(
                Poco::format("element '%s' of %s", element.name(), typeName(element.type())));
        return static_cast<const ConcreteElement<T>&>(element).value();
    }

    // Fetches a value held through a shared pointer and rejects null, so callers can dereference
    // at once. The returned pointer shares ownership and keeps the value alive while it is
    // written.
    template <typename T>
    static T pointerOf(const Element& element)
    {
        T value = valueOf<T>(element);
        if (value.isNull())
            throw Poco::InvalidArgumentException(
                Poco::format("element '%s' holds a null pointer", element.name()));
        return value;
    }

    // The argument's type decides how many bytes are written, which is why callers cast to the
    // exact width the format needs.
    template <typename T>
    void integer(T value)
    {
        char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        out_.append(bytes, sizeof value);
    }

    // This form carries no length, so a NUL inside the text would end it early and the rest would
    // be read as the following data.
    void cString(const std::string& text)
    {
        if (text.find('\0') != std::string::npos)
            throw Poco::InvalidArgumentException("BSON name or pattern holds a NUL byte");
        out_.append(text);
        out_.push_back('\0');
    }

    // The length prefix counts the closing NUL: "hi" is written as 3, the two letters and a NUL,
    // seven bytes in all. Because of the prefix, a NUL inside the text is allowed here, unlike in
    // cString().
    void string(const std::string& text)
    {
        integer(static_cast<std::int32_t>(text.size() + 1));
        out_.append(text);
        out_.push_back('\0');
    }

    // Writes the type byte, the name and then the value, the order in which the decoder reads
    // them. Names are written as stored; array elements are not renumbered.
    void element(const Element& element, int depth)
    {
        const int type = element.type();
        out_.push_back(static_cast<char>(type));
        cString(element.name());
        switch (type)
        {
            case 0x01:
                // Passing the bit pattern on as an integer keeps the double exact, NaN payloads
                // and negative zero included.
                integer(std::bit_cast<std::uint64_t>(valueOf<double>(element)));
                break;
            case 0x02:
                string(valueOf<std::string>(element));
                break;
            case 0x03:
                document(*pointerOf<Document::Ptr>(element), depth + 1);
                break;
            case 0x04:
                document(*pointerOf<Array::Ptr>(element), depth + 1);
                break;
            case 0x05:
            {
                Binary::Ptr binary = pointerOf<Binary::Ptr>(element);
                // Counts the payload only; the subtype byte that follows is not part of it.
                integer(static_cast<std::int32_t>(binary->buffer().size()));
                out_.push_back(static_cast<char>(binary->subtype()));
                out_.append(binary->toRawString());
                break;
            }
            case 0x07:
                appendObjectIdBytes(out_, *pointerOf<ObjectId::Ptr>(element));
                break;
            case 0x08:
                out_.push_back(valueOf<bool>(element) ? '\1' : '\0');
                break;
            case 0x09:
            {
                const Poco::Int64 micros = valueOf<Poco::Timestamp>(element).epochMicroseconds();
                // BSON keeps milliseconds while POCO keeps microseconds. Division truncates
                // towards zero, so a negative remainder needs one step down to round towards the
                // past: -1500 gives -1 with remainder -500, and then -2.
                Poco::Int64 millis = micros / 1000;
                if (micros % 1000 < 0)
                    --millis;
                integer(millis);
                break;
            }
            case 0x0A:
                // Null has no payload; the call is made only for its check of the element's class.
                valueOf<NullValue>(element);
                break;
            case 0x0B:
            {
                RegularExpression::Ptr regex = pointerOf<RegularExpression::Ptr>(element);
                cString(regex->getPattern());
                cString(regex->getOptions());
                break;
            }
            case 0x0D:
                string(pointerOf<JavaScriptCode::Ptr>(element)->getCode());
                break;
            case 0x10:
                integer(valueOf<Poco::Int32>(element));
                break;
            case 0x11:
            {
                const BSONTimestamp stamp = valueOf<BSONTimestamp>(element);
                // The increment goes first because it is the low half of the 64-bit timestamp,
                // with the seconds in the high half. epochTime() drops any fraction of a second.
                integer(static_cast<std::uint32_t>(stamp.inc));
                integer(static_cast<std::uint32_t>(stamp.ts.epochTime()));
                break;
            }
            case 0x12:
                integer(valueOf<Poco::Int64>(element));
                break;
            default:
                throw UnsupportedTypeException(
                    Poco::format("element '%s' of %s", element.name(), typeName(type)));
        }
    }

    std::string& out_;
};

// Reads BSON with every check of the format. Build makes the POCO document; without it the
// decoder only walks the bytes, with the same checks and failures, and makes nothing.
template <bool Build>
class Decoder
{
public:
    // Keeps pointers into the caller's bytes without copying, so these must stay valid and
    // unchanged while decoding runs.
    Decoder(const char* data, std::size_t size) : pos_(data), end_(data + size) {}

    // Reads one document at the current position and leaves the position just behind it. An
    // exception leaves the bounds narrowed, so a decoder that has thrown must not be used again.
    void document(Document* into, int depth)
    {
        if (depth > maxDepth)
            throw Poco::DataFormatException("BSON document nested too deeply");
        const char* start = pos_;
        const auto size = integer<std::int32_t>();
        // Five bytes is the smallest document: four of length and the NUL. The upper limit is the
        // enclosing end_, so a nested document cannot reach over its parent's terminator.
        if (size < 5 || static_cast<std::size_t>(size) > static_cast<std::size_t>(end_ - start))
            throw Poco::DataFormatException("BSON document length out of bounds");
        const char* documentEnd = start + size;
        const char* outerEnd = end_;
        // Leaving the terminator outside the readable range stops any element from consuming it.
        // For the empty document 05 00 00 00 00, both pos_ and end_ are then at offset 4 and the
        // loop does not run.
        end_ = documentEnd - 1;
        while (pos_ < end_)
            element(into, depth);
        if (*end_ != '\0')
            throw Poco::DataFormatException("BSON document not terminated");
        pos_ = documentEnd;
        // Restores the parent's limit so that its remaining elements can be read.
        end_ = outerEnd;
    }

    // Meaningful once the outermost document() has returned and end_ is the end of the input
    // again; false then means surplus bytes.
    bool atEnd() const { return pos_ == end_; }

private:
    // Compares with the count of bytes left instead of advancing the pointer first, so even a huge
    // length never forms a pointer outside the buffer.
    void need(std::size_t bytes) const
    {
        if (static_cast<std::size_t>(end_ - pos_) < bytes)
            throw Poco::DataFormatException("BSON value runs past the end of its document");
    }

    template <typename T>
    T integer()
    {
        need(sizeof(T));
        T value;
        // Values in BSON have no alignment, so they are copied rather than read through a cast
        // pointer.
        std::memcpy(&value, pos_, sizeof value);
        pos_ += sizeof value;
        return value;
    }

    // Returns a view into the input, not a copy; whatever outlives the decoder has to copy it.
    std::string_view raw(std::size_t bytes)
    {
        need(bytes);
        const std::string_view text(pos_, bytes);
        pos_ += bytes;
        return text;
    }

    std::string_view cString()
    {
        // The search stops at end_, so an unterminated name fails here instead of borrowing the
        // document's closing NUL.
        const void* nul = std::memchr(pos_, '\0', static_cast<std::size_t>(end_ - pos_));
        if (nul == nullptr)
            throw Poco::DataFormatException("BSON name or pattern not terminated");
        const std::string_view text(pos_,
                                    static_cast<std::size_t>(static_cast<const char*>(nul) - pos_));
        pos_ = static_cast<const char*>(nul) + 1;
        return text;
    }

    std::string_view string()
    {
        const auto size = integer<std::int32_t>();
        // The length includes the NUL, so the empty string has length 1. Refusing smaller values
        // also keeps a negative length from turning into a huge unsigned one, and makes back()
        // below valid.
        if (size < 1)
            throw Poco::DataFormatException("BSON string length out of bounds");
        std::string_view text = raw(static_cast<std::size_t>(size));
        if (text.back() != '\0')
            throw Poco::DataFormatException("BSON string not terminated");
        text.remove_suffix(1);
        return text;
    }

    // Arguments are evaluated before the call, so a read passed as the value still advances and
    // checks when Build is false and into is null.
    template <typename T>
    static void add(Document* into, std::string_view name, const T& value)
    {
        if constexpr (Build)
            into->addElement(new ConcreteElement<T>(std::string(name), value));
    }

    template <typename Child>
    void child(Document* into, std::string_view name, int depth)
    {
        if constexpr (Build)
        {
            Poco::SharedPtr<Child> made = new Child;
            document(made.get(), depth + 1);
            // The element type becomes the child's shared pointer, exactly the type the encoder
            // compares with when the document is written again.
            add(into, name, made);
        }
        else
            document(nullptr, depth + 1);
    }

    void element(Document* into, int depth)
    {
        // The loop in document() guarantees one readable byte here. Going through unsigned char
        // keeps 0xFF at 255 instead of -1, so typeName() recognises it.
        const int type = static_cast<unsigned char>(*pos_++);
        const std::string_view name = cString();
        switch (type)
        {
            case 0x01:
                add(into, name, std::bit_cast<double>(integer<std::uint64_t>()));
                break;
            case 0x02:
            {
                const std::string_view text = string();
                // Copies the text only when building, so a mere check allocates no string.
                if constexpr (Build)
                    into->addElement(
                        new ConcreteElement<std::string>(std::string(name), std::string(text)));
                break;
            }
            case 0x03:
                child<Document>(into, name, depth);
                break;
            case 0x04:
                child<Array>(into, name, depth);
                break;
            case 0x05:
            {
                const auto size = integer<std::int32_t>();
                // Zero is valid and gives an empty binary; a negative length must be refused
                // before the cast to an unsigned size.
                if (size < 0)
                    throw Poco::DataFormatException("BSON binary length out of bounds");
                const auto subtype = static_cast<unsigned char>(raw(1)[0]);
                const std::string_view bytes = raw(static_cast<std::size_t>(size));
                if constexpr (Build)
                    add(into, name, Binary::Ptr(new Binary(bytes.data(), size, subtype)));
                break;
            }
            case 0x07:
            {
                const std::string_view bytes = raw(12);
                if constexpr (Build)
                    add(into, name, objectIdFromBytes(bytes.data()));
                break;
            }
            case 0x08:
            {
                const char value = raw(1)[0];
                if (value != 0 && value != 1)
                    throw Poco::DataFormatException("BSON boolean neither 0 nor 1");
                add(into, name, value == 1);
                break;
            }
            case 0x09:
            {
                const auto millis = integer<Poco::Int64>();
                // Milliseconds are multiplied by 1000 below, and this bound on both sides keeps
                // the product within 64 bits.
                constexpr Poco::Int64 bound = std::numeric_limits<Poco::Int64>::max() / 1000;
                if (millis > bound || millis < -bound)
                    throw Poco::DataFormatException("BSON UTC datetime out of range");
                add(into, name, Poco::Timestamp(millis * 1000));
                break;
            }
            case 0x0A:
                add(into, name, NullValue());
                break;
            case 0x0B:
            {
                // Pattern and options are read in separate statements because the order of
                // evaluating function arguments is not fixed, and each read moves the position.
                const std::string_view pattern = cString();
                const std::string_view options = cString();
                if constexpr (Build)
                    add(into, name,
                        RegularExpression::Ptr(
                            new RegularExpression(std::string(pattern), std::string(options))));
                break;
            }
            case 0x0D:
            {
                const std::string_view text = string();
                if constexpr (Build)
                {
                    JavaScriptCode::Ptr code = new JavaScriptCode;
                    code->setCode(std::string(text));
                    add(into, name, code);
                }
                break;
            }
            case 0x10:
                add(into, name, integer<Poco::Int32>());
                break;
            case 0x11:
            {
                BSONTimestamp stamp;
                stamp.inc = static_cast<Poco::Int32>(integer<std::uint32_t>());
                stamp.ts = Poco::Timestamp::fromEpochTime(integer<std::uint32_t>());
                add(into, name, stamp);
                break;
            }
            case 0x12:
                add(into, name, integer<Poco::Int64>());
                break;
            default:
                // The length of a value depends on its type, so an unsupported element cannot be
                // skipped and decoding stops.
                throw UnsupportedTypeException(
                    Poco::format("element '%s' of %s", std::string(name), typeName(type)));
        }
    }

    const char* pos_;
    // Limit for reading: the terminator of the document being read, or the end of the input
    // outside of any document. pos_ never passes it.
    const char* end_;
};

// Checks that bytes frame one document: its length first, a NUL last.
void requireFrame(const std::string& bytes)
{
    std::int32_t size = 0;
    if (bytes.size() >= 5)
        std::memcpy(&size, bytes.data(), sizeof size);
    // Short input fails before its length matters, and a negative length converts to a value that
    // matches no real size. The elements inside are not examined.
    if (bytes.size() < 5 || static_cast<std::size_t>(size) != bytes.size() || bytes.back() != '\0')
        throw Poco::DataFormatException("bytes that are no BSON document");
}

// Writes the length of the document out, once it is complete, into its first bytes.
void writeLength(std::string& out)
{
    const auto size = static_cast<std::int32_t>(out.size());
    std::memcpy(out.data(), &size, sizeof size);
}

}  // namespace

const ElementSet& BsonCodec::elementsOf(const Document& document)
{
    return ElementAccess::of(document);
}

// Builds a document with a single field whose value is the already encoded document in fields,
// copying its bytes without decoding them.
std::string BsonCodec::nested(const std::string& name, const std::string& fields)
{
    requireFrame(fields);
    if (name.find('\0') != std::string::npos)
        throw Poco::InvalidArgumentException("BSON name or pattern holds a NUL byte");
    std::string out(4, '\0');
    // The seven extra bytes are four of length, the type byte, the NUL after the name and the
    // final NUL. A name of one letter around an empty document of 5 bytes makes 13.
    out.reserve(fields.size() + name.size() + 7);
    out.push_back(0x03);
    // The extra byte is the terminator that c_str() guarantees, so name and NUL are appended
    // together.
    out.append(name.c_str(), name.size() + 1);
    out.append(fields);
    out.push_back('\0');
    writeLength(out);
    return out;
}

std::string BsonCodec::encode(const Document& document)
{
    std::string out;
    Encoder(out).document(document, 0);
    return out;
}

// Accepts exactly one document that fills the input; both malformed and surplus bytes throw, and
// the partly filled document is released.
Document::Ptr BsonCodec::decode(const void* data, std::size_t size)
{
    Decoder<true> decoder(static_cast<const char*>(data), size);
    Document::Ptr document = new Document;
    decoder.document(document.get(), 0);
    if (!decoder.atEnd())
        throw Poco::DataFormatException("bytes after the end of a BSON document");
    return document;
}

// Returns normally only for bytes that the structural checks of decode() accept. No document is
// made, so null is passed down through all levels.
void BsonCodec::check(const void* data, std::size_t size)
{
    Decoder<false> decoder(static_cast<const char*>(data), size);
    decoder.document(nullptr, 0);
    if (!decoder.atEnd())
        throw Poco::DataFormatException("bytes after the end of a BSON document");
}

Document::Ptr BsonCodec::decode(const std::string& bytes)
{
    return decode(bytes.data(), bytes.size());
}

}  // namespace Mongo
