/*
 * Swaps a logger's channel for one that stores messages in memory, and swaps it back on
 * destruction. Log calls and readers share the stored list under one mutex, so a test may read
 * while other threads log.
 */
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <string>
#include <vector>

namespace Testing
{

// Collects the messages of one logger for the length of a test, then gives the logger its
// previous channel back.
class CapturedLog
{
public:
    explicit CapturedLog(const std::string& loggerName)
        : logger(Poco::Logger::get(loggerName)),
          previousChannel(logger.getChannel()),
          previousLevel(logger.getLevel()),
          channel(new Channel)
    {
        logger.setChannel(channel);
        // Lets messages of every priority through, whatever level the logger had before.
        logger.setLevel(Poco::Message::PRIO_TRACE);
    }

    ~CapturedLog()
    {
        logger.setChannel(previousChannel);
        logger.setLevel(previousLevel);
    }

    // Returns a copy made under the lock, so the caller can go through it without holding up
    // logging.
    std::vector<Poco::Message> messages() const
    {
        Poco::FastMutex::ScopedLock lock(channel->mutex);
        return channel->messages;
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const Poco::Message& message : messages())
            result.push_back(message.getText());
        return result;
    }

    void clear()
    {
        Poco::FastMutex::ScopedLock lock(channel->mutex);
        channel->messages.clear();
    }

private:
    struct Channel : Poco::Channel
    {
        void log(const Poco::Message& message) override
        {
            Poco::FastMutex::ScopedLock lock(mutex);
            messages.push_back(message);
        }
        mutable Poco::FastMutex mutex;
        std::vector<Poco::Message> messages;
    };

    // Declared first because members are initialised in this order, and the previous channel and
    // level are read from it.
    Poco::Logger& logger;
    Poco::AutoPtr<Poco::Channel> previousChannel;
    int previousLevel;
    Poco::AutoPtr<Channel> channel;
};

}  // namespace Testing
