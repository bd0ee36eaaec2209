#pragma once

#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/Timestamp.h>

// Answers a connection for which its server has no worker and no queue place free, where POCO
// would close it without a byte: "503 Service Unavailable" with "Retry-After: 1" and
// "Connection: close", written by the accepting thread without waiting for the client (a TLS
// connection, which needs the client's handshake first, is closed unanswered). Logs at most one
// warning a second, with the number of connections refused since the last one.
class OverloadRefusal : public Poco::Net::TCPServerConnectionFilter
{
public:
    // Installed on server before it starts; the server holds the filter, and its queue is what
    // the filter reads.
    OverloadRefusal(const Poco::Net::TCPServer& server, Poco::Net::TCPServerParams::Ptr params);

    // Called by the accepting thread for every connection: false for one it has answered.
    bool accept(const Poco::Net::StreamSocket& socket) override;
    // Logs the refusals that no warning has counted yet.
    void flush();

protected:
    ~OverloadRefusal() override;

private:
    static void answer(const Poco::Net::StreamSocket& socket);
    void count();
    // Under the mutex.
    void warn();

    const Poco::Net::TCPServer& server;
    const Poco::Net::TCPServerParams::Ptr params;
    Poco::Logger& logger;
    Poco::FastMutex mutex;
    int unlogged = 0;
    bool warned = false;
    Poco::Timestamp lastWarning;
};
