#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace EdcConnector
{

// Reads texts of the capture server and of input formats with small scan patterns, in the
// manner of formatted input but strict where that is lax: a number field takes no sign unless it
// is "%d", and a number that does not fit its field stops the scan instead of wrapping.
//
// Pattern elements:
//   "%u", "%Nu"  an unsigned decimal number (0 .. 4294967295) of at most N digits, after
//                optional white space; no sign
//   "%d", "%Nd"  a decimal number with optional sign (-2147483648 .. 2147483647), after optional
//                white space; the sign counts towards N
//   "%Ns"        after optional white space, at most N characters up to the next white space
//                (no N: up to the next white space); a 0 before N ("%04s") is read as N
//   blank        any run of white space in the text, also none
//   other        must equal the next character of the text
// Scanning stops at the first element that does not match. The scanner keeps no state; any
// thread may call it at once.
class TextScanner
{
public:
    struct Result
    {
        // How many fields were filled.
        int count = 0;
        // The text ended before the first field was filled (formatted input's "end of input").
        bool ended = false;
        // A number did not fit its field; the scan stopped there and the field is not counted.
        bool overflow = false;
        // The numbers of "%u" and "%d" fields, in order.
        std::vector<std::int64_t> numbers;
        // How many digits each of those numbers was written with, leading zeros included.
        std::vector<std::size_t> digits;
        // The texts of "%s" fields, in order.
        std::vector<std::string> texts;
    };

    // Throws Poco::InvalidArgumentException for a pattern with an unknown or unfinished field.
    static Result scan(std::string_view text, std::string_view pattern);
};

}  // namespace EdcConnector
