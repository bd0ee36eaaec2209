#include "connectors/ConfigConnector.h"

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

// ";" can be part of neither value, so the pair reads back unambiguously.
std::string tokenSignature(const std::string& sessionId, const std::string& userName,
                           const std::string& key)
{
    Poco::HMACEngine<Sha256Engine> hmac(key);
    hmac.update(sessionId + ";" + userName);
    return Poco::DigestEngine::digestToHex(hmac.digest());
}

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

void ConfigConnector::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void ConfigConnector::Settings::setPort(int newPort)
{
    port = newPort;
}

void ConfigConnector::Settings::setTokenKey(const std::string& key)
{
    tokenKey = key.empty() ? randomTokenKey() : key;
}

std::string ConfigConnector::randomTokenKey()
{
    std::string key(32, '\0');
    if (getentropy(key.data(), key.size()) != 0)
        throw Poco::SystemException("no random bytes for the token key", std::strerror(errno));
    return key;
}

std::string ConfigConnector::buildAuthToken(const std::string& sessionId,
                                            const std::string& userName, const std::string& key)
{
    // Signed as the parser will read the values back: without surrounding white space.
    const std::string signature = tokenSignature(Poco::trim(sessionId), Poco::trim(userName), key);
    return "session-id=" + sessionId + ";username=" + userName + ";sig=" + signature + ";";
}

bool ConfigConnector::parseAuthToken(const std::string& token, std::string& sessionId,
                                     std::string& userName, const std::string& key)
{
    sessionId.clear();
    userName.clear();
    std::string signature;
    for (const auto& [name, value] : RequestReader::tokenPairs(token))
    {
        if (name == "session-id")
            sessionId = value;
        else if (name == "username")
            userName = value;
        else if (name == "sig")
            signature = value;
    }
    if (!equalInConstantTime(signature, tokenSignature(sessionId, userName, key)))
    {
        sessionId.clear();
        userName.clear();
        return false;
    }
    return !sessionId.empty() && !userName.empty();
}
