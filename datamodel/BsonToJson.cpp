/*
 * Converts stored MongoDB documents and arrays into Poco JSON values, level by level. Both
 * conversions create an empty container and give convertElements() a store function that fills it.
 * Nested documents and arrays call back into documentToJson() and arrayToJson() with the same
 * variant, so its rules hold at every depth. Names and String values pass through wellFormed() and
 * doubles through jsonNumber() on the way. An exception from one element ends the whole
 * conversion, and the partly filled containers are dropped.
 */
#include "datamodel/BsonToJson.h"

#include <Poco/MongoDB/Binary.h>
#include <Poco/MongoDB/JavaScriptCode.h>
#include <Poco/MongoDB/ObjectId.h>
#include <Poco/MongoDB/RegularExpression.h>
#include <Poco/Timestamp.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "mongo/ObjectIdBytes.h"

namespace DataModel
{

const char* const BsonToJson::unsupportedType = "__unsupported_type__";

// Poco's JSON writes an empty Var as null.
Poco::Dynamic::Var jsonNumber(double value)
{
    return std::isfinite(value) ? Poco::Dynamic::Var(value) : Poco::Dynamic::Var();
}

namespace
{

using Poco::MongoDB::Element;

// BSON element type numbers.
enum BsonType
{
    // The values have to equal the numbers that element->type() returns, because convertElements()
    // switches on them. A type left out here ends in its default case.
    Double = 1,
    String = 2,
    EmbeddedDocument = 3,
    EmbeddedArray = 4,
    Binary = 5,
    ObjectId = 7,
    Boolean = 8,
    UtcDateTime = 9,
    Null = 10,
    RegularExpression = 11,
    JavaScriptCode = 13,
    Int32 = 16,
    Int64 = 18
};

// The length of the well-formed UTF-8 sequence that begins at text[at]; 0 when none does (a
// stray continuation byte, an overlong form, a surrogate, a code point beyond U+10FFFF, or a
// sequence cut short).
std::size_t sequenceLength(const std::string& text, std::size_t at)
{
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative numbers.
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80)
        return 1;
    // The length stays 0 for a byte that can begin no sequence: 0x80 to 0xBF continue one, 0xC0
    // and 0xC1 could only begin overlong forms, and 0xF5 and above would pass U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;  // the range of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
        // would be a surrogate. So E2 82 AC has length 3, but ED A0 80 gives 0.
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;
        high = lead == 0xED ? 0x9F : high;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF.
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high;
    }
    // The size test has to come before the reads of the second byte. E2 82 at the end of a text
    // needs three bytes, has two, and gives 0.
    if (length == 0 || at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high)
        return 0;
    // Only the second byte has a narrowed range; the third and fourth take all of 0x80 to 0xBF.
    for (std::size_t i = 2; i < length; ++i)
    {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
            return 0;
    }
    return length;
}

// The text as a JSON text can hold it: each byte that begins no well-formed UTF-8 sequence is
// replaced by U+FFFD, the rest is kept.
std::string wellFormed(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (std::size_t at = 0; at < text.size();)
    {
        const std::size_t length = sequenceLength(text, at);
        if (length == 0)
        {
            // One byte becomes the three bytes of U+FFFD, so the result can outgrow the reserved
            // size. Moving on by a single byte keeps valid text behind a broken sequence: E2 82 41
            // becomes two U+FFFD and "A".
            result += "\xEF\xBF\xBD";
            ++at;
        }
        else
        {
            result.append(text, at, length);
            at += length;
        }
    }
    return result;
}

// The cast asks for exactly the element class of T and converts nothing: an Int32 element read as
// Int64 throws.
template <typename T>
T valueOf(const Element::Ptr& element)
{
    const auto* concrete = dynamic_cast<const Poco::MongoDB::ConcreteElement<T>*>(element.get());
    if (concrete == nullptr)
    {
        throw Poco::BadCastException("Invalid type mismatch!");
    }
    return concrete->value();
}

// A nested document or array; a null pointer throws NullPointerException.
template <typename Ptr>
Ptr nestedOf(const Element::Ptr& element)
{
    const Ptr nested = valueOf<Ptr>(element);
    if (nested.isNull())
    {
        throw Poco::NullPointerException(element->name());
    }
    return nested;
}

// Hands every converted value of one document to a store function, which sets it in an object
// or appends it to an array.
template <typename Store>
void convertElements(const Poco::MongoDB::Document& document, BsonToJson::Variant variant,
                     Store store)
{
    const bool attributes = variant == BsonToJson::Variant::Attributes;
    std::vector<std::string> names;
    document.elementNames(names);
    for (const std::string& storedName : names)
    {
        // The test uses the stored name, and a skipped element takes everything nested in it
        // along.
        if (attributes && !storedName.empty() && storedName[0] == '_')
        {
            continue;
        }
        // The first element of a name wins when a name occurs twice.
        const Element::Ptr element = document.get(storedName);
        // The lookup needed the name as stored; only the name passed on is repaired. Two names
        // that become equal this way, such as the single bytes FE and FF, share one member of an
        // object, and the later value stays.
        const std::string name = wellFormed(storedName);
        switch (element->type())
        {
            case Double:
                store(name, jsonNumber(valueOf<double>(element)));
                break;
            case String:
                store(name, wellFormed(valueOf<std::string>(element)));
                break;
            case EmbeddedDocument:
                store(name, BsonToJson::documentToJson(
                                *nestedOf<Poco::MongoDB::Document::Ptr>(element), variant));
                break;
            case EmbeddedArray:
                store(name, BsonToJson::arrayToJson(*nestedOf<Poco::MongoDB::Array::Ptr>(element),
                                                    variant));
                break;
            case ObjectId:
                store(name, Mongo::objectIdHex(*valueOf<Poco::MongoDB::ObjectId::Ptr>(element)));
                break;
            case Boolean:
                store(name, valueOf<bool>(element));
                break;
            case UtcDateTime:
                // The date stays a Poco::Timestamp in the result; no text is made of it here.
                store(name, valueOf<Poco::Timestamp>(element));
                break;
            case Null:
                store(name, Poco::Dynamic::Var());
                break;
            case Int32:
                store(name, valueOf<Poco::Int32>(element));
                break;
            case Int64:
                // Integers keep their own type; by way of double, values beyond 2^53 could lose
                // digits.
                store(name, valueOf<Poco::Int64>(element));
                break;
            case Binary:
            case RegularExpression:
            case JavaScriptCode:
                // Without a call to store the value leaves no gap: an array of 1, a binary and 3
                // comes out as [1, 3].
                if (!attributes)
                {
                    // Word for word the line operators watching the console know: it marks a
                    // value that is skipped, not unfinished code.
                    std::cout << "TODO: not implemented" << std::endl;
                }
                else if (element->type() == Binary)
                {
                    store(name, valueOf<Poco::MongoDB::Binary::Ptr>(element));
                }
                else if (element->type() == RegularExpression)
                {
                    store(name, valueOf<Poco::MongoDB::RegularExpression::Ptr>(element));
                }
                else
                {
                    store(name, valueOf<Poco::MongoDB::JavaScriptCode::Ptr>(element));
                }
                break;
            default:
                // The pointer picks the const char* overloads of the store templates, which turn
                // it into a std::string.
                store(name, BsonToJson::unsupportedType);
                break;
        }
    }
}

}  // namespace

Poco::JSON::Object::Ptr BsonToJson::documentToJson(const Poco::MongoDB::Document& document,
                                                   Variant variant)
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    // The generic lambda lets one store function take every value type that the switch produces.
    convertElements(document, variant,
                    [&result](const std::string& name, auto value)
                    { setInJsonObject(result, name, value); });
    return result;
}

Poco::JSON::Array::Ptr BsonToJson::arrayToJson(const Poco::MongoDB::Array& array, Variant variant)
{
    Poco::JSON::Array::Ptr result = new Poco::JSON::Array;
    // Poco's Array is a Document whose element names are the indices, so the same loop serves
    // both.
    convertElements(array, variant,
                    [&result](const std::string& name, auto value)
                    { addToJsonArray(result, name, value); });
    return result;
}

// The pointer is tested first so that the exception names the argument.
Poco::JSON::Object::Ptr BsonToJson::attributesToJson(const Poco::MongoDB::Document::Ptr& document)
{
    if (document.isNull())
    {
        throw Poco::NullPointerException("document");
    }
    return documentToJson(*document, Variant::Attributes);
}

Poco::JSON::Array::Ptr BsonToJson::attributeArrayToJson(const Poco::MongoDB::Array::Ptr& array)
{
    if (array.isNull())
    {
        throw Poco::NullPointerException("array");
    }
    return arrayToJson(*array, Variant::Attributes);
}

}  // namespace DataModel
