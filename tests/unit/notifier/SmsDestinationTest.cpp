/*
 * Checks which texts SmsNotifier::isValidDestination takes: 6 to 15 ASCII digits, with one
 * optional plus in front that does not count as a digit.
 */
#include <gtest/gtest.h>

#include "notifier/SmsNotifier.h"

using Notifier::SmsNotifier;

TEST(SmsDestinationTest, OnlyPhoneNumbersAreDestinations)
{
    // The row with a NUL gives its length, 6 + 1 + 6 = 13; without it the string would end at
    // "491701", six digits that are valid. Its literal is split so that "\0" does not absorb the
    // digits after it.
    const struct
    {
        std::string destination;
        bool accepted;
    } cases[] = {
        {"123456", true},
        {"+123456", true},
        {"491701234567", true},
        {"123456789012345", true},
        {"+123456789012345", true},
        {"", false},
        {"+", false},
        {"12345", false},
        {"+12345", false},
        {"1234567890123456", false},
        {"++123456", false},
        {"123+456789", false},
        {"+49 170 1234567", false},
        {"0170-1234567", false},
        {"a@b.example,c", false},
        {"x@evil.example>", false},
        {"4917012345@other.example", false},
        {"4917012345\r\nRCPT TO:<x@evil.example>", false},
        {"4917012345\n", false},
        {std::string("491701\0"
                     "234567",
                     13),
         false},
        {"４９１７０１２３４５", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmsNotifier::isValidDestination(c.destination), c.accepted) << c.destination;
}
