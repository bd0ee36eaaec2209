#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <mutex>
#include <string>
#include <vector>

namespace Testing
{

// Collects what one logger writes for the length of a test, and puts the logger's previous
// channel and level back when it goes.
class LogCapture
{
public:
    struct Line
    {
        Poco::Message::Priority priority;
        std::string text;
    };

    explicit LogCapture(const std::string& loggerName)
        : logger_(Poco::Logger::get(loggerName)),
          channel_(new Collector(*this)),
          previousChannel_(logger_.getChannel()),
          previousLevel_(logger_.getLevel())
    {
        logger_.setChannel(channel_);
        logger_.setLevel(Poco::Message::PRIO_TRACE);
    }

    ~LogCapture()
    {
        logger_.setChannel(previousChannel_);
        logger_.setLevel(previousLevel_);
    }

    std::vector<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    class Collector : public Poco::Channel
    {
    public:
        explicit Collector(LogCapture& owner) : owner_(owner) {}
        void log(const Poco::Message& message) override
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.lines_.push_back({message.getPriority(), message.getText()});
        }

    private:
        LogCapture& owner_;
    };

    Poco::Logger& logger_;
    Poco::AutoPtr<Poco::Channel> channel_;
    Poco::AutoPtr<Poco::Channel> previousChannel_;
    int previousLevel_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace Testing
