/*
 * Checks that EscapingChannel rewrites control characters and backslashes in a message's text
 * before passing it to the channel it wraps, and that escapeEveryLogger puts such a channel in
 * front of those the loggers already have. Recorder stands at the receiving end, so the tests
 * compare the text that comes out. Loggers live in a process-wide registry, so the second test has
 * to detach its channels at the end.
 */
#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "log/EscapingChannel.h"

namespace
{
// Keeps the texts it is given.
class Recorder : public Poco::Channel
{
public:
    void log(const Poco::Message& message) override { texts.push_back(message.getText()); }
    std::vector<std::string> texts;
};
}  // namespace

TEST(EscapingChannelTest, EveryMessageReadsBackToTheOneTextItCameFrom)
{
    using namespace std::string_literals;
    Poco::AutoPtr<Recorder> recorder = new Recorder;
    Poco::AutoPtr<EscapingChannel> channel = new EscapingChannel(recorder);
    const std::vector<std::pair<std::string, std::string>> cases{
        {"DELETE from 127.0.0.1:1 @ /x", "DELETE from 127.0.0.1:1 @ /x"},
        {"abc\n2031-01-01 00:00:00 ErrorHandler : FORGED",
         "abc\\x0A2031-01-01 00:00:00 ErrorHandler : FORGED"},
        {"a\r\tb\0c\x1b[2J\x7f"s, "a\\x0D\\x09b\\x00c\\x1B[2J\\x7F"},
        // A text that looks escaped is told apart from the one it looks like.
        {"/a\\x0Db \\\\", "/a\\\\x0Db \\\\\\\\"},
        {"/a\nb", "/a\\x0Ab"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& [text, logged] : cases)
        channel->log(Poco::Message("JsonApiHelper", text, Poco::Message::PRIO_INFORMATION));
    // Stops the test on a count mismatch, since the loop below indexes texts by case.
    ASSERT_EQ(recorder->texts.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(recorder->texts[i], cases[i].second);
}

TEST(EscapingChannelTest, EveryLoggerGetsTheEscapingOnce)
{
    Poco::AutoPtr<Recorder> shared = new Recorder;
    Poco::AutoPtr<Recorder> own = new Recorder;
    Poco::Logger& first = Poco::Logger::get("EscapingChannelTest.first");
    Poco::Logger& second = Poco::Logger::get("EscapingChannelTest.second");
    Poco::Logger& third = Poco::Logger::get("EscapingChannelTest.third");
    first.setChannel(shared);
    second.setChannel(shared);
    third.setChannel(own);

    EscapingChannel::escapeEveryLogger();
    const Poco::Channel::Ptr escaping = first.getChannel();
    // The second call has to leave wrapped loggers alone. Wrapping again would double the
    // backslash from the first pass, turning one\x0Atwo into one\\x0Atwo.
    EscapingChannel::escapeEveryLogger();

    EXPECT_TRUE(escaping.cast<EscapingChannel>());
    // Loggers that shared a channel before must share one wrapper afterwards, while third, with
    // its own recorder, gets another.
    EXPECT_EQ(second.getChannel().get(), escaping.get());
    EXPECT_EQ(first.getChannel().get(), escaping.get());
    EXPECT_NE(third.getChannel().get(), escaping.get());
    first.information("one\ntwo");
    second.information("three");
    third.information("four\r");
    // A logger made afterwards takes its parent's escaping channel.
    Poco::Logger::get("EscapingChannelTest.first.child").information("five\n");
    EXPECT_EQ(shared->texts, (std::vector<std::string>{"one\\x0Atwo", "three", "five\\x0A"}));
    EXPECT_EQ(own->texts, std::vector<std::string>{"four\\x0D"});
    for (Poco::Logger* logger : {&first, &second, &third})
        logger->setChannel(nullptr);
    // The child took its channel when it was created, so resetting the parent doesn't reach it.
    Poco::Logger::get("EscapingChannelTest.first.child").setChannel(nullptr);
}
