#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Channel.h>
#include <Poco/Formatter.h>
#include <Poco/Message.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// A log channel that any thread may log to without waiting for the disk, the console or
// another thread's line: log() only queues a copy of the message; a thread of the channel's
// own formats the queued messages, in the order they were queued, and hands them to the
// target as one message whose text is the lines joined by line feeds (a file or console
// channel writes that as the same bytes as the lines one by one, with one write). While
// messages keep coming, the thread collects them for a moment before each write instead of
// being woken for every one; when none come, it sleeps until the next.
//
// Between open() and close() lines are written by that thread; outside, log() formats and
// writes at once. The formatter and the target are used by one thread at a time and must
// outlive the channel's writing (close() ends it).
class BatchingLogChannel : public Poco::Channel
{
public:
    BatchingLogChannel(Poco::AutoPtr<Poco::Formatter> formatter,
                       Poco::AutoPtr<Poco::Channel> target);

    // Starts the writing thread.
    void open() override;
    // Returns once every message logged before it is written, and ends the writing thread.
    void close() override;
    void log(const Poco::Message& message) override;

protected:
    ~BatchingLogChannel() override;

private:
    void run();
    // Formats the messages and hands them to the target in one message.
    void write(const std::vector<Poco::Message>& messages);

    Poco::AutoPtr<Poco::Formatter> formatter;
    Poco::AutoPtr<Poco::Channel> target;

    std::mutex queueMutex;
    std::condition_variable wakeWriter;
    std::condition_variable queueTaken;
    std::vector<Poco::Message> queue;
    bool writerRunning = false;
    bool writerSleeping = false;
    bool closing = false;
    std::thread writer;
    // Held while a batch is formatted and written, so that lines written at once (outside
    // open() and close()) never interleave with the thread's.
    std::mutex writeMutex;
};
