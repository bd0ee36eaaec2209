/*
 * Converts between a type code and its text, with the code as the index into one table.
 */
#include "datamodel/DataType.h"

#include <array>

namespace DataModel
{
namespace
{

// Order matters: "DATE" is code 0 and "ENUM" code 7.
const std::array<std::string, 8> texts = {"DATE", "TIME", "DATE_TIME", "NUMBER",
                                          "BOOL", "TEXT", "BLOB",      "ENUM"};

}  // namespace

std::string DataType::toString() const
{
    if (code_ < 0 || code_ >= static_cast<int>(texts.size()))
        return "UNKNOWN";
    return texts[static_cast<std::size_t>(code_)];
}

void DataType::fromString(const std::string& text)
{
    // Stays when no text matches exactly, as for "date".
    code_ = UNKNOWN;
    for (std::size_t i = 0; i < texts.size(); ++i)
    {
        if (texts[i] == text)
            code_ = static_cast<int>(i);
    }
}

}  // namespace DataModel
