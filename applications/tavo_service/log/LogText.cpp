/*
 * Finds and rewrites the bytes that could break a log line, with one test for control characters
 * behind all three public functions.
 */
#include "log/LogText.h"

#include <Poco/NumberFormatter.h>

#include <algorithm>

namespace
{
bool isControl(char c)
{
    // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
}

}  // namespace

bool hasControlCharacters(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), isControl);
}

bool needsEscaping(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return isControl(c) || c == '\\'; });
}

std::string escapeControlCharacters(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    for (char c : text)
    {
        // A line feed becomes \x0A, while those four characters in the text itself become \\x0A.
        if (isControl(c))
            result += "\\x" + Poco::NumberFormatter::formatHex(static_cast<unsigned char>(c), 2);
        else if (c == '\\')
            result += "\\\\";
        else
            result += c;
    }
    return result;
}
