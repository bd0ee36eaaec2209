#include "log/BatchingLogChannel.h"

#include <signal.h>

#include <chrono>
#include <string>

namespace
{
// How long the writing thread collects messages after a write while they keep coming.
const std::chrono::milliseconds kLinger(2);
// A logging thread waits only when this many messages are queued: the disk cannot keep up,
// and memory must not grow without bound.
const std::size_t kMaxQueued = 1 << 16;
}  // namespace

BatchingLogChannel::BatchingLogChannel(Poco::AutoPtr<Poco::Formatter> lineFormatter,
                                       Poco::AutoPtr<Poco::Channel> targetChannel)
    : formatter(std::move(lineFormatter)), target(std::move(targetChannel))
{
}

BatchingLogChannel::~BatchingLogChannel()
{
    close();
}

void BatchingLogChannel::open()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    if (writer.joinable())
        return;
    closing = false;
    writerRunning = true;
    // The process's signals are for the threads that wait for them: the writing thread
    // starts with every signal blocked, and keeps it so.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    writer = std::thread(&BatchingLogChannel::run, this);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void BatchingLogChannel::close()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        if (!writer.joinable())
            return;
        closing = true;
    }
    wakeWriter.notify_one();
    writer.join();
}

void BatchingLogChannel::log(const Poco::Message& message)
{
    std::unique_lock<std::mutex> lock(queueMutex);
    // Until the thread has written its last batch, messages join the queue, so that none is
    // written ahead of one logged before it.
    if (!writerRunning)
    {
        lock.unlock();
        write({message});
        return;
    }
    queueTaken.wait(lock, [this] { return queue.size() < kMaxQueued; });
    queue.push_back(message);
    if (writerSleeping)
    {
        writerSleeping = false;
        lock.unlock();
        wakeWriter.notify_one();
    }
}

void BatchingLogChannel::run()
{
    std::vector<Poco::Message> batch;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;)
    {
        if (queue.empty())
        {
            if (closing)
            {
                writerRunning = false;
                break;
            }
            writerSleeping = true;
            wakeWriter.wait(lock, [this] { return !queue.empty() || closing; });
            writerSleeping = false;
            continue;
        }
        batch.swap(queue);
        lock.unlock();
        queueTaken.notify_all();
        try
        {
            write(batch);
        }
        catch (...)
        {
            // A full or vanished disk: the lines cannot go anywhere, and the thread must go
            // on for the ones that follow.
        }
        batch.clear();
        lock.lock();
        // Unwoken: the messages of the next moments go out in the next write.
        if (!closing)
            wakeWriter.wait_for(lock, kLinger, [this] { return closing; });
    }
}

void BatchingLogChannel::write(const std::vector<Poco::Message>& messages)
{
    std::lock_guard<std::mutex> lock(writeMutex);
    std::string lines;
    std::string line;
    for (std::size_t i = 0; i < messages.size(); ++i)
    {
        line.clear();
        formatter->format(messages[i], line);
        if (i > 0)
            lines += '\n';
        lines += line;
    }
    target->log(Poco::Message(messages.back(), lines));
}
