#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/TemporaryFile.h>

#include <string>
#include <vector>

#include "tests/support/StandInProcess.h"

namespace Testing
{

// The local SMTP server (testing/smtp_server.py) running for one test, with what it received.
// It takes mail only from its one account, after STARTTLS and AUTH; the received commands and
// messages are kept in a temporary directory that goes with the object.
class SmtpServer
{
public:
    struct Options
    {
        std::string user = "tavo-smtp";
        std::string password = "smtp-secret";
        // PEM certificate and key for STARTTLS; empty: STARTTLS is refused.
        std::string certificate;
        std::string key;
        bool offerLogin = true;    // false: AUTH PLAIN only
        bool refuseLogin = false;  // true: every login is refused with 535
    };

    explicit SmtpServer(const Options& options);

    int port() const { return process_.port(); }
    std::string host() const { return process_.host(); }

    // The command verbs received so far in order: "CONNECT" for each connection, "TLS" once a
    // handshake completed, then "EHLO", "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA", "QUIT", ...
    std::vector<std::string> commands() const;
    // The accepted messages, oldest first: "mail_from", "rcpt_tos" (array), "login", "tls",
    // "data", "headers" (array of [name, value]), "body".
    std::vector<Poco::JSON::Object::Ptr> messages() const;
    // The value of a header of a message ("" when it has none).
    static std::string header(const Poco::JSON::Object::Ptr& message, const std::string& name);

private:
    static std::vector<std::string> arguments(const std::string& spool, const Options& options);

    Poco::TemporaryFile spool_;
    StandInProcess process_;
};

}  // namespace Testing
