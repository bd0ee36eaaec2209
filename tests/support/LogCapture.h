#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace Testing
{

// Records, while it lives, every message of the named loggers (at all levels) for assertions on
// log lines, and gives the loggers back their former channel and level when it goes. The
// loggers may be written from any thread.
class LogCapture
{
public:
    struct Line
    {
        std::string logger;
        int priority;
        std::string text;
    };

    explicit LogCapture(std::vector<std::string> loggers)
        : names_(std::move(loggers)), channel_(new Recorder(*this))
    {
        for (const auto& name : names_)
        {
            auto& logger = Poco::Logger::get(name);
            saved_.push_back({logger.getChannel(), logger.getLevel()});
            logger.setChannel(channel_);
            logger.setLevel(Poco::Message::PRIO_TRACE);
        }
    }
    // One logger; a braced list of names goes to the constructor above.
    explicit LogCapture(const char* logger) : LogCapture(std::vector<std::string>{logger}) {}

    ~LogCapture()
    {
        for (std::size_t i = 0; i < names_.size(); ++i)
        {
            auto& logger = Poco::Logger::get(names_[i]);
            logger.setChannel(saved_[i].channel);
            logger.setLevel(saved_[i].level);
        }
        // A logger first used while this lived took its channel and level from its captured
        // parent; it gets the parent's former ones, so that nothing writes here once it is gone.
        std::vector<std::string> all;
        Poco::Logger::names(all);
        for (const auto& name : all)
        {
            auto& logger = Poco::Logger::get(name);
            if (logger.getChannel().get() != channel_.get())
                continue;
            const Saved& parent = savedParentOf(name);
            logger.setChannel(parent.channel);
            logger.setLevel(parent.level);
        }
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Poco::Message> messages() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    std::vector<Line> lines() const
    {
        std::vector<Line> result;
        for (const auto& message : messages())
            result.push_back({message.getSource(), message.getPriority(), message.getText()});
        return result;
    }

    // The texts logged at the given priority (0: any priority).
    std::vector<std::string> texts(int priority = 0) const
    {
        std::vector<std::string> result;
        for (const auto& message : messages())
        {
            if (priority == 0 || message.getPriority() == priority)
                result.push_back(message.getText());
        }
        return result;
    }

    // How many texts hold `part`.
    std::size_t count(const std::string& part) const
    {
        const auto all = texts();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& text)
                             { return text.find(part) != std::string::npos; });
    }

    bool contains(const std::string& part) const { return count(part) > 0; }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.clear();
    }

private:
    class Recorder : public Poco::Channel
    {
    public:
        explicit Recorder(LogCapture& owner) : owner_(owner) {}
        void log(const Poco::Message& message) override
        {
            std::lock_guard<std::mutex> lock(owner_.mutex_);
            owner_.messages_.push_back(message);
        }

    private:
        LogCapture& owner_;
    };

    struct Saved
    {
        Poco::Channel::Ptr channel;
        int level;
    };

    // The saved state of the nearest captured logger above name in the dotted hierarchy.
    const Saved& savedParentOf(std::string name) const
    {
        while (true)
        {
            const auto dot = name.rfind('.');
            name = dot == std::string::npos ? std::string() : name.substr(0, dot);
            const auto found = std::find(names_.begin(), names_.end(), name);
            if (found != names_.end())
                return saved_[static_cast<std::size_t>(found - names_.begin())];
            if (name.empty())
                return saved_.front();  // not reached: only captured loggers pass this channel on
        }
    }

    std::vector<std::string> names_;
    std::vector<Saved> saved_;
    Poco::AutoPtr<Recorder> channel_;
    mutable std::mutex mutex_;
    std::vector<Poco::Message> messages_;
};

}  // namespace Testing
