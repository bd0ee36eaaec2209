/*
 * Checks which field names count as naming a credential. A name is judged by its words, which end
 * at separators and at changes of letter case, and not by any text it happens to contain.
 */
#include <gtest/gtest.h>

#include <string>

#include "datamodel/CredentialNames.h"

// Case is ignored within a word, but a change of case can also part words: "newPassword" matches
// through "Password". "api" followed by "key" counts whether joined, separated or in mixed case.
TEST(CredentialNamesTest, AWordOfTheNameNamesTheCredentialInAnyCase)
{
    for (const std::string name : {"password",
                                   "Password",
                                   "PASSWORD",
                                   "passwd",
                                   "Pwd",
                                   "pass",
                                   "secret",
                                   "token",
                                   "session",
                                   "auth",
                                   "new-password",
                                   "patient-password",
                                   "session-id",
                                   "Auth-Token",
                                   "X_Auth_Token",
                                   "newPassword",
                                   "userPWD",
                                   "PassWord",
                                   "data[password]",
                                   "pass2",
                                   "smtp.secret",
                                   "otp",
                                   "OTP",
                                   "otpCode",
                                   "pin",
                                   "PIN",
                                   "pin-code",
                                   "passcode",
                                   "Passphrase",
                                   "credential",
                                   "credentials",
                                   "userCredentials",
                                   "apiKey",
                                   "api-key",
                                   "api_key",
                                   "X-API-Key",
                                   "apikey",
                                   "APIKEY",
                                   "APIKey"})
        EXPECT_TRUE(EdcConnector::isCredentialName(name)) << name;
    // Near misses: "compass" and "passage" contain "pass" only as part of a longer word, and
    // "pa-ss" is split by its hyphen. Plurals such as "tokens" and "pins" don't match, unlike
    // "credentials" above. Neither "key" nor "api" is enough alone, and "key-api" has them in the
    // wrong order.
    for (const std::string name :
         {"",           "username", "passage",  "sessions", "author", "compass",
          "tokens",     "bypass",   "study-id", "-_.",      "pa-ss",  "spin",
          "pins",       "pinned",   "options",  "key",      "keys",   "api",
          "apiVersion", "key-api",  "api-keys", "monkey"})
        EXPECT_FALSE(EdcConnector::isCredentialName(name)) << name;
}
