#pragma once

#include <cctype>
#include <cstddef>
#include <initializer_list>
#include <sstream>
#include <string>

namespace Testing
{

// The most characters one text gives to a case name.
inline constexpr std::size_t kCaseTextLength = 24;

// The name of one row of a table of cases, for the name generator of INSTANTIATE_TEST_SUITE_P:
// the row's number, then the texts that tell the row apart, so that a failing case and its
// ctest entry say which row failed ("12_u_minus42"). GoogleTest takes letters, digits and "_"
// only: letters and digits stay, a "-" or "+" at the start of a text or after a character that
// is neither reads "minus" or "plus", every other run of characters becomes one "_"; an empty
// text reads "empty", one with nothing else left "blank". Each text gives at most its first
// kCaseTextLength characters, so that a row of a long text keeps a name ctest can print (the
// row's number keeps names apart).
inline std::string caseName(std::size_t row, std::initializer_list<std::string> texts)
{
    std::string name = std::to_string(row);
    for (const std::string& text : texts)
    {
        std::string part;
        bool separated = true;  // at the start, or after a character that is no letter or digit
        for (const char c : text)
        {
            if (std::isalnum(static_cast<unsigned char>(c)))
            {
                part += c;
                separated = false;
            }
            else if ((c == '-' || c == '+') && separated)
            {
                part += c == '-' ? "minus" : "plus";
            }
            else if (!separated)
            {
                part += '_';
                separated = true;
            }
        }
        if (part.size() > kCaseTextLength)
            part.resize(kCaseTextLength);
        while (!part.empty() && part.back() == '_')
            part.pop_back();
        name += '_' + (!part.empty() ? part : text.empty() ? "empty" : "blank");
    }
    return name;
}

// A number as caseName takes it: the shortest form of up to six significant digits ("0.5").
inline std::string caseText(double number)
{
    std::ostringstream out;
    out << number;
    return out.str();
}

}  // namespace Testing
