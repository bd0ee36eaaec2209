#pragma once

#include <string>

// The request handler of the administration interface under "/api/config". This header holds
// its settings record and the session token; the handler itself grows here.
//
// The session token is the "Auth-Token" text the web front end gets at login and sends back
// with every later request: "session-id=<id>;username=<name>;sig=<hex>;". The session id is the
// capture server's; the signature (HMAC-SHA256 under the service's token key over the session
// id and the user name) binds the user name to it, so that a client cannot change the name
// under which its requests are audited.
class ConfigConnector
{
public:
    // MongoDB of the study configurations and the key of the session tokens, for the
    // administration handler.
    class Settings
    {
    public:
        Settings() = default;

        void setHost(const std::string& host);
        void setPort(int port);
        // An empty key is replaced by a random one, so that tokens last as long as the process.
        void setTokenKey(const std::string& key);
        const std::string& getTokenKey() const { return tokenKey; }

        std::string host = "localhost";
        int port = 27017;

    private:
        std::string tokenKey = randomTokenKey();
    };

    // 32 random bytes from the operating system.
    static std::string randomTokenKey();

    // The token of a session, signed with key. Values holding ";" or "=" cannot be read back
    // as given: the login refuses such user names.
    static std::string buildAuthToken(const std::string& sessionId, const std::string& userName,
                                      const std::string& key);
    // Reads a token made by buildAuthToken with the same key. Both outputs are always
    // assigned; unless the signature is valid for what was read, both are empty. True when
    // the signature is valid and both are non-empty. Pairs of other keys are skipped; a later
    // pair of the same key replaces an earlier one.
    static bool parseAuthToken(const std::string& token, std::string& sessionId,
                               std::string& userName, const std::string& key);
};
