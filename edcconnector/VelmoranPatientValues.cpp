// The patient connector's conversions between the capture server's and the app's forms of dates
// and times.

#include <Poco/NumberFormatter.h>
#include <Poco/String.h>

#include <array>
#include <cstddef>

#include "edcconnector/TextScanner.h"
#include "edcconnector/VelmoranPatientConnector.h"

namespace EdcConnector
{
namespace
{

const std::string kFailed = "-";

Poco::Logger& logger()
{
    return Poco::Logger::get("VelmoranPatientConnector");
}

bool isPlaceholder(const std::string& value)
{
    return value == "?" || value == "!";
}

// The text padded on the left with "0" to the width; a longer text is kept whole.
std::string padded(const std::string& text, std::size_t width)
{
    return text.size() >= width ? text : std::string(width - text.size(), '0') + text;
}

// Year, month, day, hour, minute and second as texts; "*" stands for unknown digits.
struct DateFields
{
    std::array<std::string, 6> parts{"****", "**", "**", "**", "**", "**"};
};

enum Part
{
    Year,
    Month,
    Day,
    Hour,
    Minute,
    Second
};

// How one data type's date and time parts are read and written.
struct Layout
{
    const char* dataType;
    Part first;         // the first part the forms hold
    std::size_t count;  // how many parts follow from it
    const char* storedPattern;
    const char* appPattern;
    const char* importFailure;
    const char* exportFailure;
};

const std::array<Layout, 3> kLayouts{{
    {"date-time", Year, 6, "%4s%2s%2s%2s%2s%2s", "%04s-%02s-%02sT%02s:%02s:%02s",
     "failed to import date/time : ", "failed to convert date/time : "},
    {"date", Year, 3, "%4s%2s%2s", "%04s-%02s-%02s",
     "failed to import date : ", "failed to convert date : "},
    {"time", Hour, 3, "%2s%2s%2s", "%02s:%02s:%02s",
     "failed to import time : ", "failed to convert time : "},
}};

const Layout* layoutOf(const std::string& dataType)
{
    for (const auto& layout : kLayouts)
    {
        if (Poco::icompare(dataType, layout.dataType) == 0)
            return &layout;
    }
    return nullptr;
}

// Reads the layout's parts from the text with the pattern into fields; false when fewer than
// all parts were read.
bool readParts(const Layout& layout, const std::string& text, const char* pattern,
               DateFields& fields)
{
    const TextScanner::Result result = TextScanner::scan(text, pattern);
    if (result.count < static_cast<int>(layout.count))
        return false;
    for (std::size_t i = 0; i < layout.count; ++i)
        fields.parts[layout.first + i] = result.texts[i];
    return true;
}

// Writes the layout's parts as the writing pattern says: its "%0Ns" fields pad the part to N
// characters with "0", every other character is written as it stands.
std::string writeParts(const Layout& layout, const DateFields& fields, const std::string& pattern)
{
    std::string text;
    std::size_t part = layout.first;
    for (std::size_t at = 0; at < pattern.size(); ++at)
    {
        if (pattern[at] != '%')
        {
            text += pattern[at];
            continue;
        }
        const std::size_t width = static_cast<std::size_t>(pattern[at + 2] - '0');
        text += padded(fields.parts[part++], width);
        at += 3;  // "0", the width and "s"
    }
    return text;
}

}  // namespace

std::string VelmoranPatientConnector::importValue(std::string value, std::string dataType)
{
    const Layout* layout = layoutOf(dataType);
    if (isPlaceholder(value) || layout == nullptr)
        return value;
    DateFields fields;
    if (!readParts(*layout, value, layout->storedPattern, fields))
    {
        logger().error(layout->importFailure + value);
        return kFailed;
    }
    // Unknown digits of a partial value take a fixed value; the year stays as stored.
    static const std::array<const char*, 6> kFill{"", "06", "15", "12", "30", "30"};
    for (std::size_t part = Month; part <= Second; ++part)
    {
        if (fields.parts[part].rfind('*', 0) == 0)
            fields.parts[part] = kFill[part];
    }
    return writeParts(*layout, fields, layout->appPattern);
}

std::string VelmoranPatientConnector::exportValue(std::string value, std::string dataType)
{
    if (isPlaceholder(value))
        return value;
    const Layout* layout = layoutOf(dataType);
    if (layout == nullptr)
    {
        if (Poco::icompare(dataType, "yes-no") == 0)
            return "1";
        if (Poco::icompare(dataType, "void") != 0)
            logger().error("failed to import date/time - type : " + dataType);
        return kFailed;
    }
    DateFields fields;
    if (!readParts(*layout, value, layout->appPattern, fields))
    {
        logger().error(layout->exportFailure + value);
        return kFailed;
    }
    fields.parts[Second] = "00";
    std::string storedPattern = layout->storedPattern;
    // The stored form is written with the widths it is read with, padded with "0".
    Poco::replaceInPlace(storedPattern, std::string("%"), std::string("%0"));
    return writeParts(*layout, fields, storedPattern);
}

std::string VelmoranPatientConnector::importDateTime(std::string text)
{
    if (isPlaceholder(text))
        return text;
    const TextScanner::Result result = TextScanner::scan(text, "%2u/%2u/%4u %2u:%2u");
    if (result.count < 5)
    {
        logger().error("failed to import date/time : " + text);
        return kFailed;
    }
    const auto& n = result.numbers;
    const auto two = [](std::int64_t number)
    { return Poco::NumberFormatter::format0(static_cast<unsigned>(number), 2); };
    return Poco::NumberFormatter::format0(static_cast<unsigned>(n[2]), 4) + "-" + two(n[1]) + "-" +
           two(n[0]) + "T" + two(n[3]) + ":" + two(n[4]) + ":00";
}

}  // namespace EdcConnector
