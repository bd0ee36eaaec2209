/*
 * Diverts named Poco loggers into memory so that a test can look at what was logged. The
 * constructor saves the channel and level of each logger and gives them all one Recorder, which
 * appends to lines_ under mutex_. Readers get copies through lines(), and the destructor puts the
 * saved state back.
 */
#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <algorithm>
#include <string>
#include <vector>

namespace Testing
{

// Records the messages of the named loggers while it lives and gives the loggers back their
// former channel and level afterwards.
class LogCapture
{
public:
    struct Line
    {
        std::string logger;
        int priority;
        std::string text;
    };

    // Each name may be given only once: a second entry would save the Recorder as the former
    // channel, and the destructor would put that back last.
    explicit LogCapture(std::vector<std::string> loggers) : names_(std::move(loggers))
    {
        channel_ = new Recorder(*this);
        for (const auto& name : names_)
        {
            auto& logger = Poco::Logger::get(name);
            saved_.push_back({logger.getChannel(), logger.getLevel()});
            logger.setChannel(channel_);
            // The lowest level lets messages of all priorities through to the recorder.
            logger.setLevel(Poco::Message::PRIO_TRACE);
        }
    }

    ~LogCapture()
    {
        for (std::size_t i = 0; i < names_.size(); ++i)
        {
            auto& logger = Poco::Logger::get(names_[i]);
            logger.setChannel(saved_[i].channel);
            logger.setLevel(saved_[i].level);
        }
    }

    // The Recorder refers to this very object, and a copy would restore the loggers a second time.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const
    {
        Poco::FastMutex::ScopedLock lock(mutex_);
        return lines_;
    }

    // The texts logged at the given priority (0: any priority).
    std::vector<std::string> texts(int priority = 0) const
    {
        std::vector<std::string> result;
        for (const auto& line : lines())
        {
            if (priority == 0 || line.priority == priority)
                result.push_back(line.text);
        }
        return result;
    }

    std::size_t count(const std::string& part) const
    {
        // Counts messages, not occurrences: a text with the part twice counts once. The mutex is
        // not recursive, so it is left to lines() to lock it.
        const auto all = texts();
        return std::count_if(all.begin(), all.end(),
                             [&](const std::string& t)
                             { return t.find(part) != std::string::npos; });
    }

private:
    class Recorder : public Poco::Channel
    {
    public:
        explicit Recorder(LogCapture& owner) : owner_(owner) {}
        void log(const Poco::Message& msg) override
        {
            Poco::FastMutex::ScopedLock lock(owner_.mutex_);
            owner_.lines_.push_back({msg.getSource(), msg.getPriority(), msg.getText()});
        }

    private:
        LogCapture& owner_;
    };

    struct Saved
    {
        // Holds a reference, which keeps the former channel alive while its logger points
        // elsewhere.
        Poco::Channel::Ptr channel;
        int level;
    };

    std::vector<std::string> names_;
    std::vector<Saved> saved_;
    Poco::AutoPtr<Recorder> channel_;
    mutable Poco::FastMutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace Testing
