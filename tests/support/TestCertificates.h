#pragma once

#include <Poco/TemporaryFile.h>

#include <string>
#include <vector>

namespace Testing
{

// TLS certificates made with testing/certificates.py in a temporary directory that goes with
// the object: "good" for 127.0.0.1 and localhost by a test CA, "wrong" for another host name
// ("wrong.example.test") by a second test CA, and "self" self-signed for 127.0.0.1. bundle()
// holds the two CAs, for a client that should trust "good" and "wrong" but not "self".
class TestCertificates
{
public:
    TestCertificates();

    // The PEM certificate and key of "good", "wrong" or "self".
    std::string certificate(const std::string& name) const { return path(name + "/server.pem"); }
    std::string key(const std::string& name) const { return path(name + "/server.key"); }
    std::string bundle() const { return path("trusted.pem"); }

private:
    std::string path(const std::string& name) const;
    void make(const std::string& name, const std::vector<std::string>& args) const;

    Poco::TemporaryFile directory_;
};

}  // namespace Testing
