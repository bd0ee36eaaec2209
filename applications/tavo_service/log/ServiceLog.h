#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/ConsoleChannel.h>
#include <Poco/FileChannel.h>
#include <Poco/Path.h>
#include <Poco/PatternFormatter.h>
#include <Poco/SplitterChannel.h>

#include <string>

#include "log/BatchingLogChannel.h"

// The service's own log: "trace.log" in the log directory, rotated daily with a timestamp in
// each archive's name, every line formatted by the configured pattern, and a copy on standard
// error when asked for. The lines are written by a thread of their own (BatchingLogChannel),
// so that a logging thread (a request's above all) never waits on the disk, the console or
// another thread's line; they are written in the order in which they were logged.
class ServiceLog
{
public:
    ServiceLog() = default;
    // Closes the log (see close).
    ~ServiceLog();
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    // Builds the channels and makes them the root logger's, at `level`; loggers first used
    // afterwards write through them. Called once, before any other thread logs.
    void open(const Poco::Path& directory, const std::string& pattern, int level, bool consoleCopy);

    // Returns once every line logged before the call is written, and ends the writing thread.
    // A line logged later is written at once, by the thread that logs it.
    void close();

    bool copiesToConsole() const { return !consoleChannel.isNull(); }

private:
    Poco::AutoPtr<Poco::FileChannel> fileChannel;
    Poco::AutoPtr<Poco::ConsoleChannel> consoleChannel;
    Poco::AutoPtr<Poco::SplitterChannel> splitterChannel;
    Poco::AutoPtr<Poco::PatternFormatter> patternFormatter;
    Poco::AutoPtr<BatchingLogChannel> batchingChannel;
};
