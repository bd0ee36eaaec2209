/*
 * Checks the text form of a patient token in both directions: authTokenText joins four key=value
 * pairs with ";", and readAuthToken takes such a text apart and reports it as complete, incomplete
 * or malformed. Both are held against the same pair of constants, kValues and kText, and tokens
 * are compared through fields(). The last test covers fitsInToken, which tells beforehand whether
 * a password survives that text form.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/PatientConnector.h"

namespace
{
using Form = PatientConnector::TokenForm;
using Token = PatientConnector::Token;

const Token kValues{"P-1", "pw 1&+", "DEMO_1", "5f0c0e8e1c9d440000a1b2c3"};
const std::string kText =
    "patient-id=P-1;patient-password=pw 1&+;study-id=DEMO_1;version-id=5f0c0e8e1c9d440000a1b2c3";

// Puts the four values in the order used by the expected lists below, so that one EXPECT_EQ
// compares a whole token and prints it on failure.
std::vector<std::string> fields(const Token& token)
{
    return {token.patientId, token.password, token.studyId, token.versionId};
}
}  // namespace

TEST(PatientAuthToken, IsBuiltAsFourPairsWithoutTrailingSeparator)
{
    EXPECT_EQ(PatientConnector::authTokenText(kValues), kText);
    Token read;
    EXPECT_EQ(PatientConnector::readAuthToken(kText, read), Form::complete);
    EXPECT_EQ(fields(read), fields(kValues));
}

TEST(PatientAuthToken, ReadsEveryFormThePairsMayTake)
{
    struct Case
    {
        std::string text;
        Form form;
        std::vector<std::string> values;
    };
    const std::vector<std::string> full = fields(kValues);
    // A later pair replaces an earlier one: "patient-id=P-0;" before kText still reads as P-1. A
    // value ends at a second "=", so "patient-password=a=b" gives "a". Keys are case-sensitive, so
    // "Patient-Id" leaves the id empty and the form incomplete.
    const std::vector<Case> cases{
        {" patient-id = P-1 ; patient-password=pw 1&+ ;study-id= DEMO_1;"
         "version-id=5f0c0e8e1c9d440000a1b2c3 ;",
         Form::complete, full},
        {"version-id=5f0c0e8e1c9d440000a1b2c3;study-id=DEMO_1;patient-password=pw 1&+;"
         "patient-id=P-1",
         Form::complete, full},
        {kText + ";;other=x", Form::complete, full},
        {"patient-id=P-0;" + kText, Form::complete, full},
        {"patient-id=P-1;patient-password=a=b;study-id=S;version-id=V",
         Form::complete,
         {"P-1", "a", "S", "V"}},
        {"patient-id=P-1;patient-password=a==b;study-id=S;version-id=V",
         Form::complete,
         {"P-1", "a", "S", "V"}},
        {"Patient-Id=P-1;patient-password=W;study-id=S;version-id=V",
         Form::incomplete,
         {"", "W", "S", "V"}},
        {"patient-id=P-1;patient-password=W;study-id=S", Form::incomplete, {"P-1", "W", "S", ""}},
        {"", Form::incomplete, {"", "", "", ""}},
        // A part that is not key=value is refused as a whole, whatever else the text holds.
        {"patient-id=P-1;patient-password=;study-id=S;version-id=V",
         Form::malformed,
         {"", "", "", ""}},
        {kText + ";version-id", Form::malformed, {"", "", "", ""}},
        {"=P-1;" + kText, Form::malformed, {"", "", "", ""}},
        {kText + "; = ", Form::malformed, {"", "", "", ""}},
    };
    for (const auto& [text, form, values] : cases)
    {
        Token read;
        EXPECT_EQ(PatientConnector::readAuthToken(text, read), form) << text;
        EXPECT_EQ(fields(read), values) << text;
    }
}

TEST(PatientAuthToken, PasswordsThatTheTokenCannotCarryAreTold)
{
    for (const std::string password : {"pw 1&+", "x", "a b", "\xc3\xa9t\xc3\xa9", ""})
        EXPECT_TRUE(PatientConnector::fitsInToken(password)) << password;
    // Each of these would read back changed: ";" ends the pair, "=" cuts the value off, and blanks
    // at either end are trimmed.
    for (const std::string password : {"a;b", "a=b", " ab", "ab ", "\tab", "ab\n", ";", "="})
        EXPECT_FALSE(PatientConnector::fitsInToken(password)) << password;
}
