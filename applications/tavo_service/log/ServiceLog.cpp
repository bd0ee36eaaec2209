#include "log/ServiceLog.h"

#include <Poco/Logger.h>

ServiceLog::~ServiceLog()
{
    close();
}

void ServiceLog::open(const Poco::Path& directory, const std::string& pattern, int level,
                      bool consoleCopy)
{
    Poco::Path logFile(directory);
    logFile.setFileName("trace.log");

    fileChannel = new Poco::FileChannel;
    fileChannel->setProperty("path", logFile.toString());
    fileChannel->setProperty("rotation", "daily");
    fileChannel->setProperty("archive", "timestamp");
    Poco::AutoPtr<Poco::Channel> target = fileChannel;
    if (consoleCopy)
    {
        consoleChannel = new Poco::ConsoleChannel;
        splitterChannel = new Poco::SplitterChannel;
        splitterChannel->addChannel(consoleChannel);
        splitterChannel->addChannel(fileChannel);
        target = splitterChannel;
    }
    // Formatted on the writing thread: a message carries its time, thread and source, so the
    // line reads the same as if the logging thread had formatted it.
    patternFormatter = new Poco::PatternFormatter(pattern);
    batchingChannel = new BatchingLogChannel(patternFormatter, target);
    batchingChannel->open();
    Poco::Logger::root().setChannel(batchingChannel);
    Poco::Logger::root().setLevel(level);
}

void ServiceLog::close()
{
    if (batchingChannel)
        batchingChannel->close();
}
