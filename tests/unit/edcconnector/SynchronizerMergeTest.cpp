/*
 * Checks how the synchronizer's static merge functions combine three states of a study item: the
 * staff's value, the capture server's previous one and its current one. The single-value functions
 * take the staff value by reference, overwrite it with the merged one and return a log line, which
 * is empty when neither side changed anything. Texts and numbers run as parameterized suites,
 * while lengths and whole ranges loop over local tables. The range merge handles two bounds at
 * once and fills a vector with its messages instead of returning one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "edcconnector/VelmoranStudySynchronizer.h"
#include "tests/support/CaseName.h"

namespace
{

using Synchronizer = EdcConnector::VelmoranStudySynchronizer;

// One row: value is what must replace staff after the merge, and an empty line means that nothing
// may be logged.
struct TextCase
{
    std::string key;
    std::string staff;
    std::string previous;
    std::string current;
    std::string value;
    std::string line;
};

class MergeTextTest : public ::testing::TestWithParam<TextCase>
{
};

// GoogleTest accepts only unique names of letters, digits and underscores, while rows hold texts
// such as 'key/val' or 'Weight (kg)'. The index goes in as well, since the texts alone need not
// keep names apart.
std::string textCaseName(const ::testing::TestParamInfo<TextCase>& info)
{
    return Testing::caseName(info.index, {info.param.key, info.param.staff, info.param.current});
}

TEST_P(MergeTextTest, StaffChangesWin)
{
    const TextCase& c = GetParam();
    // The merge works in place and the row is const, so it gets a copy of the staff text.
    std::string value = c.staff;
    EXPECT_EQ(Synchronizer::mergeText(value, c.previous, c.current, c.key), c.line);
    EXPECT_EQ(value, c.value);
}

// Staff count as having changed a text when it differs from previous; otherwise current is taken.
// 'Visit 1' equals its previous text and becomes 'Visit one', while 'Ours' differs from 'Old' and
// survives 'New'. The line names previous, current and the merged result, so a change by staff
// alone reads as a change from 'WEIGHT' to 'WEIGHT'.
INSTANTIATE_TEST_SUITE_P(
    Values, MergeTextTest,
    ::testing::Values(
        // Nobody changed it.
        TextCase{"field_name", "Visit 1", "Visit 1", "Visit 1", "Visit 1", ""},
        // The capture server renamed it.
        TextCase{"field_name", "Visit 1", "Visit 1", "Visit one", "Visit one",
                 "CHG: Velmoran 'field_name' was changed from 'Visit 1' to 'Visit one', tavo "
                 "'field_name' was set to 'Visit one'"},
        // Staff renamed it; the capture server kept it.
        TextCase{"name", "Weight (kg)", "WEIGHT", "WEIGHT", "Weight (kg)",
                 "CHG: Velmoran 'name' was changed from 'WEIGHT' to 'WEIGHT', tavo 'name' was set "
                 "to 'Weight (kg)'"},
        // Both: staff wins.
        TextCase{"field_desc", "Ours", "Old", "New", "Ours",
                 "CHG: Velmoran 'field_desc' was changed from 'Old' to 'New', tavo 'field_desc' "
                 "was set to 'Ours'"},
        // Case counts.
        TextCase{"unit", "KG", "kg", "kg", "KG",
                 "CHG: Velmoran 'unit' was changed from 'kg' to 'kg', tavo 'unit' was set to "
                 "'KG'"},
        TextCase{"key/val", "", "", "", "", ""}),
    textCaseName);

enum class Merge
{
    Number,
    Minimum,
    Maximum,
    Default
};

// Rows for Number, Minimum and Maximum end with line; the range and step then stay zero and are
// not read.
struct NumberCase
{
    Merge merge;
    std::string key;
    double staff;
    double previous;
    double current;
    double value;
    std::string line;
    // For defaults: the merged range and step.
    double minimum = 0;
    double maximum = 0;
    double step = 0;
};

class MergeNumberTest : public ::testing::TestWithParam<NumberCase>
{
};

std::string numberCaseName(const ::testing::TestParamInfo<NumberCase>& info)
{
    const NumberCase& c = info.param;
    return Testing::caseName(info.index,
                             {c.key, Testing::caseText(c.staff), Testing::caseText(c.previous),
                              Testing::caseText(c.current)});
}

TEST_P(MergeNumberTest, StaffChangesWinWithinTheCaptureServersLimits)
{
    const NumberCase& c = GetParam();
    double value = c.staff;
    std::string line;
    // There is no default branch: an enumerator without a case would leave value at the staff
    // number and line empty.
    switch (c.merge)
    {
        case Merge::Number:
            line = Synchronizer::mergeNumber(value, c.previous, c.current, c.key);
            break;
        case Merge::Minimum:
            line = Synchronizer::mergeMinimum(value, c.previous, c.current, c.key);
            break;
        case Merge::Maximum:
            line = Synchronizer::mergeMaximum(value, c.previous, c.current, c.key);
            break;
        case Merge::Default:
            line = Synchronizer::mergeDefault(value, c.previous, c.current, c.key, c.minimum,
                                              c.maximum, c.step);
            break;
    }
    // The tolerance is needed because defaults are rounded to multiples of the step, and a step
    // such as 0.1 has no exact binary form.
    EXPECT_NEAR(value, c.value, 1e-9);
    EXPECT_EQ(line, c.line);
}

// A staff bound holds only within the current one: minimum 5 against a current 10 gives 10, but 20
// stays. A bound that staff left alone follows the server, as 300 does to 400. For a default in 0
// .. 10 with step 3, both 0 and 10 lie on an end and give the midpoint 5; 5 / 3 rounds to 2 steps,
// which is 6. The lines show the value after these corrections.
INSTANTIATE_TEST_SUITE_P(
    Values, MergeNumberTest,
    ::testing::Values(
        NumberCase{Merge::Number, "step", 1, 1, 1, 1, ""},
        NumberCase{Merge::Number, "step", 0.5, 1, 0.1, 0.5,
                   "CHG: Velmoran 'step' was changed from '1.000000' to '0.100000', tavo 'step' "
                   "was set to '0.500000'"},
        NumberCase{Merge::Number, "step", 1, 1, 0.1, 0.1,
                   "CHG: Velmoran 'step' was changed from '1.000000' to '0.100000', tavo 'step' "
                   "was set to '0.100000'"},
        // A staff minimum never lies below the capture server's new one.
        NumberCase{Merge::Minimum, "minimum", 5, 0, 10, 10,
                   "CHG: Velmoran 'minimum' was changed from '0.000000' to '10.000000', tavo "
                   "'minimum' was set to '10.000000'"},
        NumberCase{Merge::Minimum, "minimum", 20, 0, 10, 20,
                   "CHG: Velmoran 'minimum' was changed from '0.000000' to '10.000000', tavo "
                   "'minimum' was set to '20.000000'"},
        NumberCase{Merge::Minimum, "minimum", 60, 60, 60, 60, ""},
        // A staff maximum never lies above the capture server's new one.
        NumberCase{Merge::Maximum, "maximum", 250, 300, 300, 250,
                   "CHG: Velmoran 'maximum' was changed from '300.000000' to '300.000000', tavo "
                   "'maximum' was set to '250.000000'"},
        NumberCase{Merge::Maximum, "maximum", 280, 300, 200, 200,
                   "CHG: Velmoran 'maximum' was changed from '300.000000' to '200.000000', tavo "
                   "'maximum' was set to '200.000000'"},
        NumberCase{Merge::Maximum, "maximum", 300, 300, 400, 400,
                   "CHG: Velmoran 'maximum' was changed from '300.000000' to '400.000000', tavo "
                   "'maximum' was set to '400.000000'"},
        // Defaults: kept strictly inside the range, else the midpoint, on the step grid.
        NumberCase{Merge::Default, "default", 150, 150, 150, 150, "", 0, 300, 0.1},
        NumberCase{Merge::Default, "default", 7, 5, 5, 7,
                   "CHG: Velmoran 'default' was changed from '5.000000' to '5.000000', tavo "
                   "'default' was set to '7.000000'",
                   0, 10, 1},
        NumberCase{Merge::Default, "default", 0, 5, 5, 6,
                   "CHG: Velmoran 'default' was changed from '5.000000' to '5.000000', tavo "
                   "'default' was set to '6.000000'",
                   0, 10, 3},
        // A default on a range end is replaced.
        NumberCase{Merge::Default, "default", 10, 5, 5, 6,
                   "CHG: Velmoran 'default' was changed from '5.000000' to '5.000000', tavo "
                   "'default' was set to '6.000000'",
                   0, 10, 3},
        NumberCase{Merge::Default, "default", 5, 5, 155, 155,
                   "CHG: Velmoran 'default' was changed from '5.000000' to '155.000000', tavo "
                   "'default' was set to '155.000000'",
                   60, 250, 1},
        // A step that is not positive leaves the value off the grid.
        NumberCase{Merge::Default, "default", 2.5, 2.5, 2.5, 2.5, "", 0, 10, 0}),
    numberCaseName);

// The rule is that of a maximum, but on integers, so the lines carry no decimals. Staff's 200 is
// cut to the current 100, 40 stays because it is shorter, and 80, equal to previous, follows
// current up to 200.
TEST(MergeMaxLengthTest, NeverAboveTheCaptureServersLength)
{
    struct Case
    {
        int staff;
        int previous;
        int current;
        int value;
        std::string line;
    };
    for (const Case& c :
         {Case{80, 80, 80, 80, ""},
          Case{200, 80, 100, 100,
               "CHG: Velmoran 'max-length' was changed from '80' to '100', tavo 'max-length' was "
               "set to '100'"},
          Case{40, 80, 100, 40,
               "CHG: Velmoran 'max-length' was changed from '80' to '100', tavo 'max-length' was "
               "set to '40'"},
          Case{80, 80, 200, 200,
               "CHG: Velmoran 'max-length' was changed from '80' to '200', tavo 'max-length' was "
               "set to '200'"}})
    {
        int value = c.staff;
        EXPECT_EQ(Synchronizer::mergeMaxLength(value, c.previous, c.current, "max-length"), c.line);
        EXPECT_EQ(value, c.value) << c.staff;
    }
}

// The bounds are merged one by one and then compared. In the second case staff raised the minimum
// to 80, while the untouched maximum follows current from 300 down to 50. As 80 .. 50 is empty,
// both bounds fall back to the current 0 .. 50, and a single warning takes the place of the two
// bound lines.
TEST(MergeRangeTest, AnEmptyMergedRangeKeepsTheCaptureServersRange)
{
    struct Case
    {
        double staffMinimum, staffMaximum, previousMinimum, previousMaximum, currentMinimum,
            currentMaximum;
        double minimum, maximum;
        std::vector<std::string> lines;
    };
    const std::string minimumLine =
        "CHG: Velmoran 'minimum' was changed from '0.000000' to '0.000000', tavo 'minimum' was "
        "set to '80.000000'";
    // Without a warning, lines holds two entries, minimum before maximum, and a bound that nobody
    // changed still adds an empty string.
    for (const Case& c :
         {Case{80, 300, 0, 300, 0, 300, 80, 300, {minimumLine, ""}},
          Case{80,
               300,
               0,
               300,
               0,
               50,
               0,
               50,
               {"WRN: [Weight] merged range 80.000000 .. 50.000000 is empty, Velmoran range "
                "kept"}},
          Case{0, 300, 0, 300, 0, 300, 0, 300, {"", ""}}})
    {
        double minimum = c.staffMinimum;
        double maximum = c.staffMaximum;
        std::vector<std::string> lines;
        Synchronizer::mergeRange("Weight", minimum, maximum, c.previousMinimum, c.previousMaximum,
                                 c.currentMinimum, c.currentMaximum, lines);
        EXPECT_EQ(minimum, c.minimum);
        EXPECT_EQ(maximum, c.maximum);
        EXPECT_EQ(lines, c.lines);
    }
}

}  // namespace
