#include <gtest/gtest.h>

#include <string>

#include "datamodel/CredentialNames.h"

TEST(CredentialNamesTest, AWordOfTheNameNamesTheCredentialInAnyCase)
{
    for (const std::string name :
         {"password",     "Password",         "PASSWORD",   "passwd",         "Pwd",
          "pass",         "secret",           "token",      "session",        "auth",
          "new-password", "patient-password", "session-id", "Auth-Token",     "X_Auth_Token",
          "newPassword",  "userPWD",          "PassWord",   "data[password]", "pass2",
          "smtp.secret"})
        EXPECT_TRUE(DataModel::isCredentialName(name)) << name;
    for (const std::string name : {"", "username", "passage", "sessions", "author", "compass",
                                   "tokens", "bypass", "study-id", "-_.", "pa-ss"})
        EXPECT_FALSE(DataModel::isCredentialName(name)) << name;
}
