/*
 * Runs two input format parsers over tables of format strings and checks the limits, patterns and
 * error texts they hand back, then checks rounding to a step. Each table row becomes a test of its
 * own. A row that parses has its output values compared, while a refused one has only its status
 * code and message compared. All calls report through a status object, which each test creates
 * anew.
 */
#include <Poco/Logger.h>
#include <Poco/RegularExpression.h>
#include <gtest/gtest.h>

#include <string>

#include "edcconnector/InputFormats.h"
#include "tests/support/CaseName.h"

namespace
{

using EdcConnector::Status;

// One of two refusal messages, and the tables fix which one applies: "X(-5)" and "abc" give this
// one, while "X(" and numbers that are too wide give the one that quotes the format.
const std::string kUnknown = "unknown parsing format 'input-format'";

// Quotes the format unchanged, so the blanks of "  " and all 70002 characters of the longest
// format are expected in the message.
std::string unparsable(const std::string& format)
{
    return "failed to parse 'input-format' :: '" + format + "'";
}

Poco::Logger& logger()
{
    return Poco::Logger::get("InputFormatsTest");
}

struct TextCase
{
    std::string format;
    bool parses;
    int maxLength;
    bool singleLine;
    // Compared only when parses is false; the length and line fields count only when it is true.
    std::string error;
};

class TextFormatTest : public ::testing::TestWithParam<TextCase>
{
};

// Each case is named after its format.
template <class Case>
std::string nameOf(const ::testing::TestParamInfo<Case>& info)
{
    // GoogleTest needs unique names, and a format may be empty or all punctuation, so the index
    // goes in along with it.
    return Testing::caseName(info.index, {info.param.format});
}

TEST_P(TextFormatTest, ReadsLengthAndLines)
{
    const TextCase& c = GetParam();
    // No row expects -1, so a parser that returns true without setting the length fails.
    // singleLine has no such mark, as false is also the right answer for the empty format.
    int maxLength = -1;
    bool singleLine = false;
    Status status;
    // An ASSERT, because the checks below are chosen by c.parses and would compare unset outputs
    // after a wrong result.
    ASSERT_EQ(EdcConnector::parseTextFormat(c.format, maxLength, singleLine, status, logger()),
              c.parses);
    if (c.parses)
    {
        EXPECT_EQ(maxLength, c.maxLength);
        EXPECT_EQ(singleLine, c.singleLine);
        // After a success the message must read "empty", so an error text left behind along with a
        // true result fails here.
        EXPECT_EQ(status.getMessage(), "empty");
    }
    else
    {
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), c.error);
    }
}

// The empty format gives a text of up to 32768 characters on several lines. "X(40" shows that the
// closing bracket may be missing, and 2147483647, the largest 32-bit int, is the last length
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Formats, TextFormatTest,
    ::testing::Values(TextCase{"", true, 32768, false, ""}, TextCase{"X(40)", true, 40, true, ""},
                      TextCase{"X(40", true, 40, true, ""},
                      TextCase{"X(2147483647)", true, 2147483647, true, ""},
                      TextCase{"X", false, 0, false, unparsable("X")},
                      TextCase{"X(", false, 0, false, unparsable("X(")},
                      TextCase{"9(5)", false, 0, false, kUnknown},
                      TextCase{"X(-5)", false, 0, false, kUnknown},
                      // Wider than the length can hold: refused, never wrapped.
                      TextCase{"X(2147483648)", false, 0, false, unparsable("X(2147483648)")},
                      TextCase{"X(99999999999)", false, 0, false, unparsable("X(99999999999)")}),
    nameOf<TextCase>);

struct NumberCase
{
    std::string format;
    bool parses;
    double minimum;
    double maximum;
    // One divided by the decimals read as a number plus one: "999.99" has 99, so 1 / 100, and
    // "999.5" has 5, so 1 / 6. The maximum follows from it as 999 + 99 / 100 or 999 + 5 / 6.
    double step;
    // The count of digits written behind the point, which can differ from what the step suggests:
    // "0.000000000000009" has 15 digits, but they read as 9, so its step is 0.1.
    int precision;
    // The expression for the typed text. For "999.99", [1-9] takes the first integer digit and
    // {0,2} the other two, a lone 0 is an alternative, and the outer "?" lets an empty input
    // match.
    std::string pattern;
    std::string error;
};

class NumberFormatTest : public ::testing::TestWithParam<NumberCase>
{
};

TEST_P(NumberFormatTest, ReadsRangeStepAndPattern)
{
    const NumberCase& c = GetParam();
    // None of the rows expects -1 in these outputs, so one that the parser leaves unset is
    // noticed.
    double minimum = -1;
    double maximum = -1;
    double step = -1;
    int precision = -1;
    std::string pattern;
    Status status;
    ASSERT_EQ(EdcConnector::parseNumberFormat(c.format, minimum, maximum, step, precision, pattern,
                                              status, logger()),
              c.parses)
        << status.getMessage();
    if (c.parses)
    {
        EXPECT_DOUBLE_EQ(minimum, c.minimum);
        EXPECT_DOUBLE_EQ(maximum, c.maximum);
        EXPECT_DOUBLE_EQ(step, c.step);
        EXPECT_EQ(precision, c.precision);
        EXPECT_EQ(pattern, c.pattern);
        // The constructor compiles the pattern and throws on bad syntax, so an expected text that
        // is no valid expression fails as well.
        EXPECT_NO_THROW(Poco::RegularExpression{pattern});
    }
    else
    {
        EXPECT_TRUE(status.hasCode(-1));
        EXPECT_EQ(status.getMessage(), c.error);
    }
}

// With a leading minus the minimum mirrors the maximum; for "-0" both are 0, though the pattern
// still admits a sign. A point without digits behind it, as in "99.", counts as no decimals.
INSTANTIATE_TEST_SUITE_P(
    Formats, NumberFormatTest,
    ::testing::Values(
        NumberCase{"999.99", true, 0, 999.99, 0.01, 2,
                   R"(^((0|([1-9]([0-9]{0,2})))(\.\d{0,2})?)?$)", ""},
        NumberCase{"-99.9", true, -99.9, 99.9, 0.1, 1,
                   R"(^-?((0|([1-9]([0-9]{0,1})))(\.\d{0,1})?)?$)", ""},
        NumberCase{"9999", true, 0, 9999, 1, 0, R"(^((0|([1-9]([0-9]{0,3}))))?$)", ""},
        NumberCase{"99.", true, 0, 99, 1, 0, R"(^((0|([1-9]([0-9]{0,1}))))?$)", ""},
        NumberCase{"-99", true, -99, 99, 1, 0, R"(^-?((0|([1-9]([0-9]{0,1}))))?$)", ""},
        NumberCase{"999.5", true, 0, 999 + 5.0 / 6, 1.0 / 6, 1,
                   R"(^((0|([1-9]([0-9]{0,2})))(\.\d{0,1})?)?$)", ""},
        // A leading "-" allows negative values also with an integer part of 0.
        NumberCase{"-0.9", true, -0.9, 0.9, 0.1, 1, R"(^-?((0|([1-9]([0-9]{0,0})))(\.\d{0,1})?)?$)",
                   ""},
        NumberCase{"-0", true, 0, 0, 1, 0, R"(^-?((0|([1-9]([0-9]{0,0}))))?$)", ""},
        // The largest decimals keep a step above 0 instead of wrapping to 1 / 0.
        NumberCase{"0.4294967295", true, 0, 4294967295.0 / 4294967296.0, 1.0 / 4294967296.0, 10,
                   R"(^((0|([1-9]([0-9]{0,0})))(\.\d{0,10})?)?$)", ""},
        NumberCase{"2147483647", true, 0, 2147483647, 1, 0, R"(^((0|([1-9]([0-9]{0,9}))))?$)", ""},
        NumberCase{"-2147483647", true, -2147483647, 2147483647, 1, 0,
                   R"(^-?((0|([1-9]([0-9]{0,9}))))?$)", ""},
        // The sign is the integer part's, also behind blanks.
        NumberCase{" -5", true, -5, 5, 1, 0, R"(^-?((0|([1-9]([0-9]{0,0}))))?$)", ""},
        NumberCase{" -9.9", true, -9.9, 9.9, 0.1, 1,
                   R"(^-?((0|([1-9]([0-9]{0,0})))(\.\d{0,1})?)?$)", ""},
        // The pattern admits no more digits than the numbers read, whatever surrounds them.
        NumberCase{"99x", true, 0, 99, 1, 0, R"(^((0|([1-9]([0-9]{0,1}))))?$)", ""},
        NumberCase{"9.9x", true, 0, 9.9, 0.1, 1, R"(^((0|([1-9]([0-9]{0,0})))(\.\d{0,1})?)?$)", ""},
        NumberCase{"0099", true, 0, 99, 1, 0, R"(^((0|([1-9]([0-9]{0,1}))))?$)", ""},
        // At most 15 decimals.
        NumberCase{"0.000000000000009", true, 0, 0.9, 0.1, 15,
                   R"(^((0|([1-9]([0-9]{0,0})))(\.\d{0,15})?)?$)", ""},
        NumberCase{"0.0000000000000009", false, 0, 0, 0, 0, "", unparsable("0.0000000000000009")},
        NumberCase{"0." + std::string(70000, '0'), false, 0, 0, 0, 0, "",
                   unparsable("0." + std::string(70000, '0'))},
        NumberCase{"", false, 0, 0, 0, 0, "", unparsable("")},
        NumberCase{"  ", false, 0, 0, 0, 0, "", unparsable("  ")},
        NumberCase{"abc", false, 0, 0, 0, 0, "", kUnknown},
        NumberCase{"-", false, 0, 0, 0, 0, "", kUnknown},
        NumberCase{".5", false, 0, 0, 0, 0, "", kUnknown},
        // Numbers wider than 32 bits are refused, never wrapped.
        NumberCase{"2147483648", false, 0, 0, 0, 0, "", unparsable("2147483648")},
        NumberCase{"-2147483648", false, 0, 0, 0, 0, "", unparsable("-2147483648")},
        NumberCase{"9.99999999999", false, 0, 0, 0, 0, "", unparsable("9.99999999999")},
        NumberCase{"0.4294967296", false, 0, 0, 0, 0, "", unparsable("0.4294967296")}),
    nameOf<NumberCase>);

// Half a step goes towards positive infinity, not away from zero: -1.5 by 1 gives -1. With a step
// of 3, the value 5 is 1.67 steps, which rounds to 2 steps and so to 6.
TEST(RoundToStepTest, RoundsHalfWayUp)
{
    struct Case
    {
        double value;
        double step;
        double rounded;
    };
    // The comparison needs a tolerance, since 0.1 has no exact binary form and a multiple of it
    // such as 150.1 may differ in the last bits.
    for (const Case& c : {Case{49.5, 1, 50}, Case{15, 1, 15}, Case{5, 3, 6}, Case{0.04, 0.1, 0},
                          Case{150.05, 0.1, 150.1}, Case{-1.5, 1, -1}, Case{3, 1, 3}})
        EXPECT_NEAR(EdcConnector::roundToStep(c.value, c.step), c.rounded, 1e-9)
            << c.value << " by " << c.step;
}

}  // namespace
