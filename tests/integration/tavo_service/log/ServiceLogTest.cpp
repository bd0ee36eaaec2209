// The service's log set-up writing into trace.log in a temporary directory: lines logged from
// many threads at once come out whole, each thread's in its order, and none is lost by
// closing the log.

#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/RegularExpression.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "log/ServiceLog.h"

namespace
{
// The name field is padded to 48 characters, so the text starts at a fixed column as long as the
// logger's name is no longer than that.
const std::string kPattern = "%Y-%m-%d %H:%M:%S %v[48] : %t";

// Opens the log in a fresh directory for each test. The root logger is shared by the whole
// process, so its channel and level are saved before the log is opened and put back after it is
// closed.
class ServiceLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A TemporaryFile only reserves a name, so the directory has to be made before the log is
        // opened in it.
        directory.createDirectories();
        savedChannel = Poco::Logger::root().getChannel();
        savedLevel = Poco::Logger::root().getLevel();
        log.open(Poco::Path::forDirectory(directory.path()), kPattern, 6, false);
    }

    void TearDown() override
    {
        // The tests close the log themselves, so this is a repeated close.
        log.close();
        Poco::Logger::root().setChannel(savedChannel);
        Poco::Logger::root().setLevel(savedLevel);
    }

    // The lines of trace.log after POCO's rotation tag.
    std::vector<std::string> lines() const
    {
        Poco::FileInputStream in(directory.path() + "/trace.log");
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);)
        {
            if (line.rfind("# Log file created/rotated", 0) != 0)
                result.push_back(line);
        }
        return result;
    }

    // Declared before the log, so it is destroyed, and the directory deleted, after it.
    Poco::TemporaryFile directory;
    ServiceLog log;
    Poco::Channel::Ptr savedChannel;
    int savedLevel = 0;
};
}  // namespace

TEST_F(ServiceLogTest, ConcurrentLinesAreWholeInTheirThreadsOrderAndAllWrittenByClose)
{
    const int threads = 8;
    const int perThread = 2000;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
    {
        writers.emplace_back(
            [t]
            {
                Poco::Logger& logger =
                    Poco::Logger::get("ServiceLogTest.writer" + std::to_string(t));
                for (int i = 0; i < perThread; ++i)
                    logger.information("line " + std::to_string(i) + " of a request");
                // Below the level: never written.
                logger.debug("debug line");
            });
    }
    for (std::thread& writer : writers)
        writer.join();
    log.close();

    // A name such as "ServiceLogTest.writer0" has 22 characters, which leaves 48 - 22 = 26 spaces
    // of padding. The single \d holds for up to ten threads.
    const Poco::RegularExpression line(
        "^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (ServiceLogTest\\.writer\\d) {26} : line "
        "(\\d+) of a request$");
    std::map<std::string, int> next;
    const std::vector<std::string> written = lines();
    for (const std::string& text : written)
    {
        std::vector<std::string> parts;
        // The whole match and two groups make 3; a torn or mixed line does not match.
        ASSERT_EQ(line.split(text, parts), 3) << text;
        // A thread's counter starts at 0 on first use, so a lost, repeated or swapped line breaks
        // the sequence.
        EXPECT_EQ(std::stoi(parts[2]), next[parts[1]]++) << text;
    }
    // Catches lines missing from a thread's end, which leave no gap.
    EXPECT_EQ(written.size(), static_cast<std::size_t>(threads * perThread));
    EXPECT_EQ(next.size(), static_cast<std::size_t>(threads));
}

TEST_F(ServiceLogTest, LineLoggedAfterCloseIsStillWritten)
{
    Poco::Logger& logger = Poco::Logger::get("ServiceLogTest.late");
    logger.information("before the stop");
    log.close();
    logger.error("after the stop");
    log.close();
    const std::vector<std::string> written = lines();
    ASSERT_EQ(written.size(), 2u);
    // 19 characters of date and time, a space, 48 of name and 3 of " : " make 71.
    EXPECT_EQ(written[1].substr(71), "after the stop");
}
