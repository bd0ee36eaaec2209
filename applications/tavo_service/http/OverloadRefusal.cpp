#include "http/OverloadRefusal.h"

#include <Poco/Format.h>
#include <Poco/Net/SocketImpl.h>
#include <sys/socket.h>

#include <cstring>

namespace
{
const char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nConnection: close\r\n"
    "Content-Length: 0\r\n\r\n";
const std::chrono::seconds kWarningInterval(1);
// Reads of what the client sent already before the answer went out.
const int kMaxDrainReads = 16;
}  // namespace

OverloadRefusal::OverloadRefusal(const Poco::Net::TCPServer& tcpServer,
                                 Poco::Net::TCPServerParams::Ptr serverParams)
    : server(tcpServer),
      params(std::move(serverParams)),
      logger(Poco::Logger::get("OverloadRefusal")),
      writer(&OverloadRefusal::warnLater, this)
{
}

OverloadRefusal::~OverloadRefusal()
{
    flush();
}

bool OverloadRefusal::accept(const Poco::Net::StreamSocket& socket)
{
    // POCO's dispatcher refuses on the same test, and only this thread adds to the queue: a
    // connection let through here always finds its place.
    if (server.queuedConnections() < params->getMaxQueued())
        return true;
    answer(socket);
    count();
    return false;
}

void OverloadRefusal::answer(const Poco::Net::StreamSocket& socket)
{
    if (socket.secure())
        return;
    // Without blocking: a fresh connection's send buffer takes the few bytes at once, and a
    // client that is gone or reads nothing costs nothing.
    const int fd = socket.impl()->sockfd();
    if (::send(fd, kBusy, std::strlen(kBusy), MSG_DONTWAIT | MSG_NOSIGNAL) < 0)
        return;
    // What the client has sent already is read, so that closing the socket does not reset the
    // connection before the client could read the answer.
    char drained[4096];
    for (int reads = 0; reads<kMaxDrainReads&& ::recv(fd, drained, sizeof drained, MSG_DONTWAIT)> 0;
         ++reads)
    {
    }
    ::shutdown(fd, SHUT_WR);
}

void OverloadRefusal::count()
{
    std::lock_guard<std::mutex> lock(mutex);
    ++unlogged;
    if (!warned || Clock::now() - lastWarning >= kWarningInterval)
        warn();
    else
        wakeUp.notify_one();
}

void OverloadRefusal::warnLater()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping)
    {
        if (unlogged == 0)
        {
            wakeUp.wait(lock);
            continue;
        }
        if (!wakeUp.wait_until(lock, lastWarning + kWarningInterval, [&] { return stopping; }) &&
            unlogged > 0)
            warn();
    }
}

void OverloadRefusal::flush()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wakeUp.notify_one();
    if (writer.joinable())
        writer.join();
    std::lock_guard<std::mutex> lock(mutex);
    if (unlogged > 0)
        warn();
}

void OverloadRefusal::warn()
{
    logger.warning(Poco::format(
        "connections answered 503 Service Unavailable: %d (no worker and no queue place free; "
        "service.max-threads %d, service.max-queued %d)",
        unlogged, params->getMaxThreads(), params->getMaxQueued()));
    unlogged = 0;
    warned = true;
    lastWarning = Clock::now();
}
