/*
 * Tests the signed session token: buildAuthToken writes the session id, the user name and a
 * signature over both, and parseAuthToken reads them back and tells whether they make a session.
 * One test pins the exact text by a signature computed elsewhere; the others take valid signatures
 * from sigFor, so that they can vary the text around them. The last test looks at the key that the
 * settings supply for signing.
 */
#include <Poco/String.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connectors/ConfigConnector.h"
#include "connectors/SessionToken.h"

namespace
{
const std::string kKey = "token-key";
// HMAC-SHA256 under kKey of "S1;designer", computed independently.
const std::string kSignature = "795e6a675301ae1a609b3c628ed76bcd28d6d39356054222a3d0b09c333b2e4d";

// The signature pair for the values the parser is expected to read.
std::string sigFor(const std::string& sessionId, const std::string& userName,
                   const std::string& key = kKey)
{
    // Builds a whole token and cuts out its last pair without the closing ";", giving "sig=" and
    // the digits. The search takes the first "sig=", so neither value may contain that text.
    const std::string token = SessionToken(key).buildAuthToken(sessionId, userName);
    const std::size_t at = token.find("sig=");
    return token.substr(at, token.size() - at - 1);
}

struct Parsed
{
    std::string sessionId;
    std::string userName;
    bool result;
};

Parsed parse(const std::string& token, const std::string& key = kKey)
{
    // Starting from "unset" shows that parseAuthToken writes both values even when it fails, since
    // the failing cases expect other texts.
    Parsed parsed{"unset", "unset", false};
    parsed.result = SessionToken(key).parseAuthToken(token, parsed.sessionId, parsed.userName);
    return parsed;
}
}  // namespace

TEST(SessionToken, BuildsTheSignedPairs)
{
    EXPECT_EQ(SessionToken(kKey).buildAuthToken("S1", "designer"),
              "session-id=S1;username=designer;sig=" + kSignature + ";");
}

TEST(SessionToken, ReadsThePairsOfASignedToken)
{
    struct Case
    {
        std::string token;
        Parsed expected;
    };
    // The signature covers the values as they are read, not the text, so order, blanks and unknown
    // pairs do not matter. Of two session ids the later counts, hence the signature for "b". A
    // value starts after the first "=", so "session-id==" reads as "=". With a right signature but
    // one value empty, the other is still given back, though the result is false.
    const std::vector<Case> cases{
        {"session-id=S1;username=designer;" + sigFor("S1", "designer"), {"S1", "designer", true}},
        {"username=u;" + sigFor("s", "u") + ";session-id=s;", {"s", "u", true}},
        {" session-id = s ;  username=u ; " + sigFor("s", "u") + " ;", {"s", "u", true}},
        {sigFor("s", "u") + ";session-id=s;username=u", {"s", "u", true}},
        {"session-id=s;" + sigFor("s", ""), {"s", "", false}},
        {"username=u;" + sigFor("", "u"), {"", "u", false}},
        {"session-id=;username=u;" + sigFor("", "u"), {"", "u", false}},
        {"session-id==;username=u;" + sigFor("=", "u"), {"=", "u", true}},
        {"session-id=a=b;username=u;" + sigFor("a=b", "u"), {"a=b", "u", true}},
        {"session-id=abc==;username=u;" + sigFor("abc==", "u"), {"abc==", "u", true}},
        {"session-id=a;session-id=b;username=u;" + sigFor("b", "u"), {"b", "u", true}},
        {"Session-Id=s;USERNAME=u;" + sigFor("", ""), {"", "", false}},
        {"other=x;session-id=s;username=u;" + sigFor("s", "u"), {"s", "u", true}},
        {"abcdef", {"", "", false}},
        {"", {"", "", false}},
    };
    for (const Case& c : cases)
    {
        const Parsed parsed = parse(c.token);
        EXPECT_EQ(parsed.sessionId, c.expected.sessionId) << c.token;
        EXPECT_EQ(parsed.userName, c.expected.userName) << c.token;
        EXPECT_EQ(parsed.result, c.expected.result) << c.token;
    }
}

TEST(SessionToken, RoundTripsEveryValueTheLoginAccepts)
{
    for (const auto& [sessionId, userName] :
         std::vector<std::pair<std::string, std::string>>{{"S1", "designer"},
                                                          {"abc==", "d.o'brien"},
                                                          {"x=y=z", "Jörg Müller"},
                                                          {" padded ", " name "}})
    {
        // Blanks around a value are lost on reading, so the signature has to hold for the trimmed
        // values, or " padded " would not read back as a session.
        const Parsed parsed = parse(SessionToken(kKey).buildAuthToken(sessionId, userName));
        EXPECT_TRUE(parsed.result) << sessionId;
        EXPECT_EQ(parsed.sessionId, Poco::trim(sessionId));
        EXPECT_EQ(parsed.userName, Poco::trim(userName));
    }
}

TEST(SessionToken, AnythingButTheRightSignatureReadsAsNoSession)
{
    const std::string valid = SessionToken(kKey).buildAuthToken("S1", "designer");
    std::string altered = valid;
    // The token ends in ";", so the last digit of the signature is at size() - 2. The choice
    // between "0" and "1" makes sure that it really changes.
    altered[altered.size() - 2] = altered[altered.size() - 2] == '0' ? '1' : '0';
    // A pair appended to a valid token replaces the signed user name, so the signature no longer
    // fits. One with 63 of its 64 digits is refused too; a matching beginning is not enough.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"session-id=S1;username=designer;", kKey},
        {"session-id=S1;username=designer;sig=;", kKey},
        {altered, kKey},
        {valid, "another-key"},
        {"session-id=S1;username=admin;sig=" + kSignature + ";", kKey},
        {valid + "username=admin;", kKey},
        {"session-id=S1;username=designer;sig=" + kSignature.substr(0, 63) + ";", kKey},
        // A user name with ";" does not read back as it was signed.
        {SessionToken(kKey).buildAuthToken("S1", "a;username=admin"), kKey},
    };
    for (const auto& [token, key] : cases)
    {
        const Parsed parsed = parse(token, key);
        EXPECT_FALSE(parsed.result) << token;
        // A wrong signature clears both values, so a caller who overlooks the result still gets no
        // names from the token.
        EXPECT_EQ(parsed.sessionId, "") << token;
        EXPECT_EQ(parsed.userName, "") << token;
    }
}

TEST(SessionToken, EmptyKeySettingMeansARandomKeyPerProcess)
{
    ConfigConnector::Settings configured;
    configured.setTokenKey("shared");
    EXPECT_EQ(configured.getTokenKey(), "shared");
    ConfigConnector::Settings a;
    ConfigConnector::Settings b;
    a.setTokenKey("");
    // An empty setting does not give an empty key. The key of a also differs from those of two
    // other Settings objects in the same process that were given no key, so it belongs to the
    // object.
    EXPECT_EQ(a.getTokenKey().size(), 32u);
    EXPECT_NE(a.getTokenKey(), b.getTokenKey());
    EXPECT_NE(a.getTokenKey(), ConfigConnector::Settings().getTokenKey());
}
