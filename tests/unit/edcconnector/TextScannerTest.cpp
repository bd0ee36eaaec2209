/*
 * Pins down a scanf-like scanner that reads a text by a pattern of number fields, text fields,
 * blanks and literals. One table drives a single parameterized test: each row is scanned once and
 * all five members of the result are compared, so a row also fixes which lists must stay empty.
 * Malformed patterns have a test of their own, because they throw instead of returning a result.
 */
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "edcconnector/TextScanner.h"
#include "tests/support/CaseName.h"

namespace
{

using EdcConnector::TextScanner;

struct ScanCase
{
    std::string text;
    std::string pattern;
    int count;
    bool ended;
    bool overflow;
    // 64 bits wide, so that 4294967295 from %u and -2147483648 from %d fit into the same list.
    std::vector<std::int64_t> numbers;
    std::vector<std::string> texts;
};

class TextScannerTest : public ::testing::TestWithParam<ScanCase>
{
};

std::string nameOf(const ::testing::TestParamInfo<ScanCase>& info)
{
    return Testing::caseName(info.index, {info.param.pattern, info.param.text});
}

TEST_P(TextScannerTest, ScansAsTheTableSays)
{
    const ScanCase& c = GetParam();
    const TextScanner::Result result = TextScanner::scan(c.text, c.pattern);
    EXPECT_EQ(result.count, c.count);
    EXPECT_EQ(result.ended, c.ended);
    EXPECT_EQ(result.overflow, c.overflow);
    EXPECT_EQ(result.numbers, c.numbers);
    EXPECT_EQ(result.texts, c.texts);
}

// count is the number of fields stored, not a verdict on the whole pattern: "X(40" gives 1
// although the closing bracket is missing. Scanning stops at the first mismatch and keeps what it
// has: in "2016-3-5" the second field takes "3-", the next literal '-' meets '5', and count stays
// 2. A number out of range is neither stored nor counted and sets overflow. A lone "-" for %d does
// not set ended, since the text had begun to feed the field.
INSTANTIATE_TEST_SUITE_P(
    Patterns, TextScannerTest,
    ::testing::Values(
        // Unsigned numbers: white space before, no sign, the 32-bit range.
        ScanCase{"42", "%u", 1, false, false, {42}, {}},
        ScanCase{"  \t42rest", "%u", 1, false, false, {42}, {}},
        ScanCase{"-42", "%u", 0, false, false, {}, {}},
        ScanCase{"+42", "%u", 0, false, false, {}, {}},
        ScanCase{"4294967295", "%u", 1, false, false, {4294967295}, {}},
        ScanCase{"4294967296", "%u", 0, false, true, {}, {}},
        ScanCase{"99999999999999999999999", "%u", 0, false, true, {}, {}},
        // Widths take at most that many digits.
        ScanCase{"083000", "%2u%2u%2u", 3, false, false, {8, 30, 0}, {}},
        ScanCase{"0830", "%2u%2u%2u", 2, false, false, {8, 30}, {}},
        // Signed numbers and their range.
        ScanCase{"-99.9", "%d.%u", 2, false, false, {-99, 9}, {}},
        ScanCase{"+7", "%d", 1, false, false, {7}, {}},
        ScanCase{"-", "%d", 0, false, false, {}, {}},
        ScanCase{"-2147483648", "%d", 1, false, false, {-2147483648LL}, {}},
        ScanCase{"2147483648", "%d", 0, false, true, {}, {}},
        ScanCase{"99.", "%d.%u", 1, false, false, {99}, {}},
        // Blanks match any run of white space, also none; literals must match.
        ScanCase{"2d 3h 15m", "%ud %uh %2um", 3, false, false, {2, 3, 15}, {}},
        ScanCase{"2d3h   15m", "%ud %uh %2um", 3, false, false, {2, 3, 15}, {}},
        ScanCase{"5h 30m", "%ud %uh %2um", 1, false, false, {5}, {}},
        ScanCase{"5h 30m", "%uh %2um", 2, false, false, {5, 30}, {}},
        ScanCase{"2d", "%ud %uh %2um", 1, false, false, {2}, {}},
        ScanCase{
            "15/03/2016 14:30", "%2u/%2u/%4u %2u:%2u", 5, false, false, {15, 3, 2016, 14, 30}, {}},
        ScanCase{"15/03/2016", "%2u/%2u/%4u %2u:%2u", 3, false, false, {15, 3, 2016}, {}},
        // The text ending before the first field is "end"; after it, only the count.
        ScanCase{"", "%u", 0, true, false, {}, {}},
        ScanCase{"   ", "%d.%u", 0, true, false, {}, {}},
        ScanCase{"X", "X(%u)", 0, true, false, {}, {}},
        ScanCase{"X(", "X(%u)", 0, true, false, {}, {}},
        ScanCase{"X(40", "X(%u)", 1, false, false, {40}, {}},
        ScanCase{"9(5)", "X(%u)", 0, false, false, {}, {}},
        // Text fields: white space before, at most the width, up to white space.
        ScanCase{"20160315143000",
                 "%4s%2s%2s%2s%2s%2s",
                 6,
                 false,
                 false,
                 {},
                 {"2016", "03", "15", "14", "30", "00"}},
        ScanCase{"2016****", "%4s%2s%2s", 3, false, false, {}, {"2016", "**", "**"}},
        ScanCase{"1 2 3", "%2s%2s%2s", 3, false, false, {}, {"1", "2", "3"}},
        ScanCase{"2016-3-5", "%04s-%02s-%02s", 2, false, false, {}, {"2016", "3-"}},
        ScanCase{"2016-03-15T14:30",
                 "%04s-%02s-%02sT%02s:%02s:%02s",
                 5,
                 false,
                 false,
                 {},
                 {"2016", "03", "15", "14", "30"}}),
    nameOf);

// 'x' is no known field type, and "%2" stops after its width. The text "1" offers something to
// read in both calls, so the exception is due to the pattern.
TEST(TextScannerPatternTest, UnknownOrUnfinishedFieldIsRefused)
{
    EXPECT_THROW(TextScanner::scan("1", "%x"), Poco::InvalidArgumentException);
    EXPECT_THROW(TextScanner::scan("1", "%2"), Poco::InvalidArgumentException);
}

}  // namespace
