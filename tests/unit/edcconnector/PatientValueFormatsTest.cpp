/*
 * Drives three static conversions between stored patient values, display texts and the app's form
 * from one table, and checks both the returned text and the log. A row names the conversion, the
 * input and the expected output; convert picks the call, and the test captures the log around it.
 * A failed conversion gives "-" and one error line. Both have to be checked, because "-" without a
 * log line is also the regular export of a void value.
 */
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <string>

#include "edcconnector/VelmoranPatientConnector.h"
#include "tests/support/LogCapture.h"

using EdcConnector::VelmoranPatientConnector;

namespace
{

// The order matters: the test uses the numeric value as an index into its array of function names,
// so a value added or moved here needs the same change there.
enum class Conversion
{
    Import,
    Export,
    ImportDateTime
};

struct FormatCase
{
    Conversion conversion;
    // Not passed on for ImportDateTime, whose rows leave it empty.
    std::string dataType;
    std::string input;
    std::string output;
    std::string logLine;  // the one error line, or empty for none
};

std::string convert(const FormatCase& c)
{
    switch (c.conversion)
    {
        case Conversion::Import:
            return VelmoranPatientConnector::importValue(c.input, c.dataType);
        case Conversion::Export:
            return VelmoranPatientConnector::exportValue(c.input, c.dataType);
        case Conversion::ImportDateTime:
            break;
    }
    // Reached by ImportDateTime through its break. Standing behind the switch, this call also
    // gives the function a return value on the path that no case returns from.
    return VelmoranPatientConnector::importDateTime(c.input);
}

const auto I = Conversion::Import;
const auto E = Conversion::Export;
const auto D = Conversion::ImportDateTime;

// Asterisks mark unknown fields of a stored value. The fixed values are month 06, day 15, hour 12,
// minute 30 and second 30, so "2016****" becomes 2016-06-15 and "**30**" becomes 12:30:30. An
// unknown year stays "****". A value that ends early is no partial value: "20160315****" lacks its
// last field and fails.
const FormatCase kCases[] = {
    // The placeholders pass every conversion.
    FormatCase{I, "date-time", "?", "?", ""}, FormatCase{I, "date", "!", "!", ""},
    FormatCase{E, "date-time", "?", "?", ""}, FormatCase{E, "yes-no", "!", "!", ""},
    FormatCase{E, "void", "?", "?", ""}, FormatCase{E, "number", "!", "!", ""},
    FormatCase{D, "", "?", "?", ""}, FormatCase{D, "", "!", "!", ""},
    // Stored values into the app's form, data type names in any case.
    FormatCase{I, "date-time", "20160315143000", "2016-03-15T14:30:00", ""},
    FormatCase{I, "Date-Time", "20160315143000", "2016-03-15T14:30:00", ""},
    FormatCase{I, "date", "20160315", "2016-03-15", ""},
    FormatCase{I, "Date", "20160315", "2016-03-15", ""},
    FormatCase{I, "time", "143000", "14:30:00", ""},
    // Partial values: unknown fields take fixed values, the year never.
    FormatCase{I, "date", "2016****", "2016-06-15", ""},
    FormatCase{I, "date-time", "20160315******", "2016-03-15T12:30:30", ""},
    FormatCase{I, "date", "****0315", "****-03-15", ""},
    FormatCase{I, "time", "**30**", "12:30:30", ""},
    // Blank-separated fields are read and padded.
    FormatCase{I, "time", "1 2 3", "01:02:03", ""},
    // Too few fields.
    FormatCase{I, "date-time", "20160315****", "-", "failed to import date/time : 20160315****"},
    FormatCase{I, "date", "", "-", "failed to import date : "},
    FormatCase{I, "time", "", "-", "failed to import time : "},
    FormatCase{I, "time", "1430", "-", "failed to import time : 1430"},
    // Other data types reach the app as stored.
    FormatCase{I, "number", "20160315", "20160315", ""}, FormatCase{I, "text", "", "", ""},
    // App values into the stored form; the seconds become 00.
    FormatCase{E, "date-time", "2016-03-15T14:30:45", "20160315143000", ""},
    FormatCase{E, "DATE-TIME", "2016-03-15T14:30:00", "20160315143000", ""},
    FormatCase{E, "time", "14:30:59", "143000", ""},
    FormatCase{E, "date", "2016-03-15", "20160315", ""},
    FormatCase{E, "date", "2016-03-1", "20160301", ""},  // a short field is padded
    FormatCase{E, "date-time", "2016-03-15T14:30", "-",
               "failed to convert date/time : 2016-03-15T14:30"},
    FormatCase{E, "date", "2016-3-5", "-", "failed to convert date : 2016-3-5"},
    FormatCase{E, "date", "15-03-2016", "-", "failed to convert date : 15-03-2016"},
    FormatCase{E, "time", "14.30.00", "-", "failed to convert time : 14.30.00"},
    FormatCase{E, "yes-no", "0", "1", ""}, FormatCase{E, "Yes-No", "no", "1", ""},
    FormatCase{E, "void", "anything", "-", ""}, FormatCase{E, "VOID", "", "-", ""},
    FormatCase{E, "number", "12", "-", "failed to import date/time - type : number"},
    FormatCase{E, "", "12", "-", "failed to import date/time - type : "},
    // Display texts into the app's date and time.
    FormatCase{D, "", "15/03/2016 14:30", "2016-03-15T14:30:00", ""},
    FormatCase{D, "", "5/3/2016 9:05", "2016-03-05T09:05:00", ""},
    FormatCase{D, "", "15/03/201614:30", "2016-03-15T14:30:00", ""},   // the blank: any run
    FormatCase{D, "", "99/99/2016 99:99", "2016-99-99T99:99:00", ""},  // not range-checked
    FormatCase{D, "", "", "-", "failed to import date/time : "},
    FormatCase{D, "", "15/03/2016", "-", "failed to import date/time : 15/03/2016"},
    FormatCase{D, "", "-5/03/2016 14:30", "-", "failed to import date/time : -5/03/2016 14:30"},
    FormatCase{D, "", "15.03.2016 14:30", "-", "failed to import date/time : 15.03.2016 14:30"}};

}  // namespace

TEST(PatientValueFormatsTest, ConvertsAsTheTableSays)
{
    const char* names[] = {"importValue", "exportValue", "importDateTime"};
    for (const FormatCase& c : kCases)
    {
        // All rows run inside one test, so this trace is what tells which row a failure belongs
        // to.
        SCOPED_TRACE(std::string(names[static_cast<int>(c.conversion)]) + " '" + c.input +
                     "' as '" + c.dataType + "'");
        // Created anew for each row and before convert runs, so the lines read below come from
        // this row alone.
        Testing::LogCapture log("VelmoranPatientConnector");
        EXPECT_EQ(convert(c), c.output);
        const auto lines = log.lines();
        if (c.logLine.empty())
        {
            // The text behind << is evaluated only when the check fails, that is when there is at
            // least one line, so front() is not called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front().text;
            continue;
        }
        // Guards the access to lines[0] below. As an ASSERT it leaves the whole test, so the rows
        // after a failing one are not run.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.logLine);
        EXPECT_EQ(lines[0].priority, Poco::Message::PRIO_ERROR);
    }
}
