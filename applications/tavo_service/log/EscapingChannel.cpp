/*
 * Passes everything to the target channel and changes only a message's text, and that only when it
 * needs escaping. escapeEveryLogger installs such channels in front of those the loggers already
 * have.
 */
#include "log/EscapingChannel.h"

#include <Poco/Logger.h>

#include <map>
#include <vector>

#include "log/LogText.h"

EscapingChannel::EscapingChannel(Poco::AutoPtr<Poco::Channel> targetChannel)
    : target(std::move(targetChannel))
{
}

EscapingChannel::~EscapingChannel() = default;

void EscapingChannel::open()
{
    target->open();
}

void EscapingChannel::close()
{
    target->close();
}

void EscapingChannel::log(const Poco::Message& message)
{
    if (!needsEscaping(message.getText()))
    {
        target->log(message);
        return;
    }
    target->log(Poco::Message(message, escapeControlCharacters(message.getText())));
}

void EscapingChannel::setProperty(const std::string& name, const std::string& value)
{
    target->setProperty(name, value);
}

std::string EscapingChannel::getProperty(const std::string& name) const
{
    return target->getProperty(name);
}

void EscapingChannel::escapeEveryLogger()
{
    std::vector<std::string> names;
    Poco::Logger::names(names);
    std::map<const Poco::Channel*, Poco::Channel::Ptr> escaping;
    for (const std::string& name : names)
    {
        Poco::Logger& logger = Poco::Logger::get(name);
        const Poco::Channel::Ptr channel = logger.getChannel();
        // Skipping an EscapingChannel keeps a second call from escaping twice, which would turn
        // one backslash into four.
        if (channel.isNull() || channel.cast<EscapingChannel>())
            continue;
        // Null the first time a channel is met. Three loggers on one channel thus get one
        // EscapingChannel, whose reference keeps the old channel alive after setChannel.
        Poco::Channel::Ptr& front = escaping[channel.get()];
        if (front.isNull())
            front = new EscapingChannel(channel);
        logger.setChannel(front);
    }
}
