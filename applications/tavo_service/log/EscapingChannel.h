#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Message.h>

#include <string>

// A log channel in front of another that writes each message's control characters as "\xNN"
// and doubles its backslashes (escapeControlCharacters) before passing it on, so that no text a
// message carries (a request's path, a document's attribute, an exception's text) starts a log
// line of its own or moves a terminal's cursor, and every line reads back to the one text it
// came from. Every message of the service goes through one: the service's own
// log and the channels POCO's logging keys set up alike (escapeEveryLogger).
class EscapingChannel : public Poco::Channel
{
public:
    explicit EscapingChannel(Poco::AutoPtr<Poco::Channel> target);

    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;
    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

    // Puts an EscapingChannel in front of the channel of every logger made so far that has no
    // EscapingChannel yet; loggers that share a channel share its EscapingChannel. Loggers
    // made later take their parent's channel, and with it the escaping. Called once logging
    // is set up, while no other thread logs.
    static void escapeEveryLogger();

protected:
    ~EscapingChannel() override;

private:
    Poco::AutoPtr<Poco::Channel> target;
};
