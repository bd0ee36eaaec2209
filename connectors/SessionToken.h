#pragma once

#include <string>

// The staff session token: the "Auth-Token" text the web front end gets at login under
// "/api/config" and sends back with every later request under "/api/config" and
// "/api/config/studies": "session-id=<id>;username=<name>;sig=<hex>;". The session id is the
// capture server's; the signature (HMAC-SHA256 under the service's token key over the session
// id, ";" and the user name) binds the user name to it, so that a client cannot change the name
// under which its requests are audited. The service keeps no session table: whether the
// session still holds is the capture server's to say. Stateless beyond its key; any thread may
// use it.
class SessionToken
{
public:
    // The tokens signed with key.
    explicit SessionToken(const std::string& key);

    // 32 random bytes from the operating system.
    static std::string randomKey();

    // The token of a session. Values holding ";" or "=" cannot be read back as given: the login
    // refuses such user names.
    std::string buildAuthToken(const std::string& sessionId, const std::string& userName) const;
    // Reads a token: pieces cut at ";", each at its first "=" into a key and a value, both
    // trimmed (RequestReader::tokenPairs). Both outputs are always assigned; unless the
    // signature is valid for what was read, both are empty. True when the signature is valid
    // and both are non-empty. Pairs of other keys are skipped; a later pair of the same key
    // replaces an earlier one.
    bool parseAuthToken(const std::string& token, std::string& sessionId,
                        std::string& userName) const;

private:
    std::string signature(const std::string& sessionId, const std::string& userName) const;

    std::string key;
};
