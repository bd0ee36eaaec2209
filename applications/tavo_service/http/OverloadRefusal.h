#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerParams.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Answers a connection for which its server has no worker and no queue place free, where POCO
// would close it without a byte: "503 Service Unavailable" with "Retry-After: 1" and
// "Connection: close", written by the accepting thread without waiting for the client (a TLS
// connection, which needs the client's handshake first, is closed unanswered). Logs at most one
// warning a second, with the number of connections refused since the last one: the first
// refusal after a quiet second at once, later ones by a thread of its own once the second since
// the last warning has passed, so that every refusal is counted within a second of it.
class OverloadRefusal : public Poco::Net::TCPServerConnectionFilter
{
public:
    // Installed on server before it starts; the server holds the filter, and its queue is what
    // the filter reads.
    OverloadRefusal(const Poco::Net::TCPServer& server, Poco::Net::TCPServerParams::Ptr params);

    // Called by the accepting thread for every connection: false for one it has answered.
    bool accept(const Poco::Net::StreamSocket& socket) override;
    // Ends the warning thread and logs the refusals that no warning has counted yet; the
    // server calls it when it stops.
    void flush();

protected:
    ~OverloadRefusal() override;

private:
    using Clock = std::chrono::steady_clock;

    static void answer(const Poco::Net::StreamSocket& socket);
    void count();
    // The warning thread: logs the refusals counted since the last warning once a second has
    // passed since it.
    void warnLater();
    // Under the mutex.
    void warn();

    const Poco::Net::TCPServer& server;
    const Poco::Net::TCPServerParams::Ptr params;
    Poco::Logger& logger;
    std::mutex mutex;
    std::condition_variable wakeUp;
    int unlogged = 0;
    bool warned = false;
    bool stopping = false;
    Clock::time_point lastWarning;
    std::thread writer;
};
