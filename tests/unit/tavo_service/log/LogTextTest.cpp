/*
 * Runs the three log text helpers over one table, checking the escaped form itself and two
 * predicates whose expected answers are derived from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log/LogText.h"

TEST(LogTextTest, ControlCharactersAndBackslashesAreEscapedAndNothingElse)
{
    using namespace std::string_literals;
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/index.html", "/index.html"},
        {"/a\r\nFAKE", "/a\\x0D\\x0AFAKE"},
        {"/a\0b"s, "/a\\x00b"},
        {"\x7f\x1b", "\\x7F\\x1B"},
        {"/a\\x0Db", "/a\\\\x0Db"},
        {"/caf\xc3\xa9", "/caf\xc3\xa9"},
        {"\\", "\\\\"},
    };
    for (const auto& [raw, escaped] : cases)
    {
        EXPECT_EQ(escapeControlCharacters(raw), escaped);
        // A text that changes without holding a backslash must hold a control character, so no row
        // may mix the two.
        EXPECT_EQ(hasControlCharacters(raw), raw != escaped && raw.find('\\') == std::string::npos);
        EXPECT_EQ(needsEscaping(raw), raw != escaped);
    }
}
