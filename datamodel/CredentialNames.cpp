/*
 * Splits a name into words in one pass from left to right and tests each word as it ends, alone
 * and paired with the word before it.
 */
#include "datamodel/CredentialNames.h"

#include <Poco/String.h>

#include <algorithm>
#include <array>

namespace EdcConnector
{

namespace
{
bool isLower(char c)
{
    return c >= 'a' && c <= 'z';
}

bool isUpper(char c)
{
    return c >= 'A' && c <= 'Z';
}

bool isCredentialWord(const std::string& word)
{
    static const std::array<std::string, 15> words{
        "password", "passwd",     "pwd",        "pass",        "secret",
        "token",    "session",    "auth",       "otp",         "pin",
        "passcode", "passphrase", "credential", "credentials", "apikey"};
    return std::find(words.begin(), words.end(), Poco::toLower(word)) != words.end();
}

// "api" followed by "key": the two words of apiKey, api-key and api_key.
bool isApiKey(const std::string& previous, const std::string& word)
{
    return Poco::icompare(previous, "api") == 0 && Poco::icompare(word, "key") == 0;
}
}  // namespace

bool isCredentialName(const std::string& name)
{
    std::string previous;
    std::string word;
    // Runs one step past the last character, where c is a NUL and so no letter, so that a word
    // reaching the end of the name is tested too.
    for (std::size_t i = 0; i <= name.size(); ++i)
    {
        const char c = i < name.size() ? name[i] : '\0';
        const bool letter = isLower(c) || isUpper(c);
        // In "newPassword" the 'P' ends "new" and then starts the next word; "APIKey" has no such
        // break and matches as "apikey".
        const bool wordEnds = !letter || (isUpper(c) && !word.empty() && isLower(word.back()));
        if (wordEnds && !word.empty())
        {
            if (isCredentialWord(word) || isApiKey(previous, word))
                return true;
            previous = word;
            word.clear();
        }
        if (letter)
            word += c;
    }
    return false;
}

}  // namespace EdcConnector
