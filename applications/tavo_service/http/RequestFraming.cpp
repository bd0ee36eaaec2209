/*
 * Decides how a request body is delimited by collecting every Content-Length and Transfer-Encoding
 * field first and then judging them together. Transfer-Encoding leads to chunked framing, a lone
 * Content-Length to a fixed length, and neither to an empty body. Each doubtful combination
 * throws, so a returned framing has passed all the checks for its kind.
 */
#include "http/RequestFraming.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{
// Up to 18 digits always fit in a signed 64-bit length.
const std::size_t kMaxLengthDigits = 18;

// Stops at the first other name, relying on POCO's header collection to keep fields of equal name
// next to each other; a repeated field is thus seen and not passed over.
std::vector<std::string> valuesOf(const Poco::Net::MessageHeader& header, const std::string& name)
{
    std::vector<std::string> values;
    for (auto it = header.find(name); it != header.end() && Poco::icompare(it->first, name) == 0;
         ++it)
        values.push_back(it->second);
    return values;
}

Poco::Int64 lengthOf(const std::vector<std::string>& values)
{
    // -1 means that no field was read yet, since 0 is a valid length. Values are compared as
    // numbers: "5" and "05" agree, while "5, 5" in one field fails the digit test.
    Poco::Int64 length = -1;
    for (const std::string& value : values)
    {
        const std::string digits = Poco::trim(value);
        const bool decimal =
            !digits.empty() &&
            std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!decimal)
            throw Poco::Net::MessageException("Content-Length is not a decimal number");
        // Leading zeros do not count towards the limit, and a value of zeros alone has no
        // significant digit to count.
        const std::size_t significant = digits.find_first_not_of('0');
        if (significant != std::string::npos && digits.size() - significant > kMaxLengthDigits)
            throw Poco::Net::MessageException("Content-Length is too large");
        const Poco::Int64 parsed = Poco::NumberParser::parse64(digits);
        if (length >= 0 && parsed != length)
            throw Poco::Net::MessageException("Content-Length fields differ");
        length = parsed;
    }
    return length;
}

// Joins the codings of all fields in order, so two fields are judged like one list. "chunked,
// gzip" fails the first test, "chunked, chunked" the second, and "gzip, chunked" reaches the last
// one as well formed but not supported.
void requireChunkedLast(const std::vector<std::string>& values)
{
    std::vector<std::string> codings;
    for (const std::string& value : values)
    {
        const Poco::StringTokenizer tokens(
            value, ",", Poco::StringTokenizer::TOK_TRIM | Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        codings.insert(codings.end(), tokens.begin(), tokens.end());
    }
    if (codings.empty() || Poco::icompare(codings.back(), "chunked") != 0)
        throw Poco::Net::MessageException("Transfer-Encoding does not end with chunked");
    // Runs before the count is tested, so that a repeated chunked is reported as malformed and not
    // as an unsupported coding.
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    {
        if (Poco::icompare(codings[i], "chunked") == 0)
            throw Poco::Net::MessageException("Transfer-Encoding applies chunked twice");
    }
    if (codings.size() > 1)
        throw Poco::NotImplementedException("Transfer-Encoding other than chunked");
}
}  // namespace

RequestFraming RequestFraming::of(const Poco::Net::MessageHeader& header)
{
    const std::vector<std::string> lengths = valuesOf(header, "Content-Length");
    const std::vector<std::string> encodings = valuesOf(header, "Transfer-Encoding");
    RequestFraming framing;
    if (!encodings.empty())
    {
        // Checked before either value is parsed, so the pair is refused even when both fields are
        // well formed.
        if (!lengths.empty())
            throw Poco::Net::MessageException("both Content-Length and Transfer-Encoding");
        requireChunkedLast(encodings);
        framing.kind = Kind::chunked;
    }
    else if (!lengths.empty())
    {
        framing.kind = Kind::length;
        framing.length = lengthOf(lengths);
    }
    return framing;
}
