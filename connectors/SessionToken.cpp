#include "connectors/SessionToken.h"

#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/HMACEngine.h>
#include <Poco/SHA2Engine.h>
#include <Poco/String.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connectors/RequestReader.h"

namespace
{
// SHA-256 with the block and digest sizes HMACEngine needs.
class Sha256Engine : public Poco::SHA2Engine
{
public:
    enum
    {
        BLOCK_SIZE = 64,
        DIGEST_SIZE = 32
    };

    Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

// Compares in time that depends only on the lengths, not on where the texts differ.
bool equalInConstantTime(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}
}  // namespace

SessionToken::SessionToken(const std::string& tokenKey) : key(tokenKey) {}

std::string SessionToken::randomKey()
{
    std::string random(32, '\0');
    if (getentropy(random.data(), random.size()) != 0)
        throw Poco::SystemException("no random bytes for the token key", std::strerror(errno));
    return random;
}

std::string SessionToken::buildAuthToken(const std::string& sessionId,
                                         const std::string& userName) const
{
    // Signed as the parser will read the values back: without surrounding white space.
    return "session-id=" + sessionId + ";username=" + userName +
           ";sig=" + signature(Poco::trim(sessionId), Poco::trim(userName)) + ";";
}

bool SessionToken::parseAuthToken(const std::string& token, std::string& sessionId,
                                  std::string& userName) const
{
    sessionId.clear();
    userName.clear();
    std::string given;
    for (const auto& [name, value] : RequestReader::tokenPairs(token))
    {
        if (name == "session-id")
            sessionId = value;
        else if (name == "username")
            userName = value;
        else if (name == "sig")
            given = value;
    }
    if (!equalInConstantTime(given, signature(sessionId, userName)))
    {
        sessionId.clear();
        userName.clear();
        return false;
    }
    return !sessionId.empty() && !userName.empty();
}

std::string SessionToken::signature(const std::string& sessionId, const std::string& userName) const
{
    // ";" can be part of neither value, so the pair reads back unambiguously.
    Poco::HMACEngine<Sha256Engine> hmac(key);
    hmac.update(sessionId + ";" + userName);
    return Poco::DigestEngine::digestToHex(hmac.digest());
}
