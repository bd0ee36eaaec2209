#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/Session.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "edcconnector/VelmoranConnection.h"

namespace EdcConnector
{

// The connections of the capture-server transport to one capture server, shared by every
// request thread of the process. It keeps the TLS session of the last exchange, which the next
// connection resumes, so that only the first connection to the server pays a full TLS
// handshake; and, for kept-alive connections, the connections that ended their exchange with
// the server still keeping them open. Thread-safe; a connection taken belongs to its taker
// until it is given back. Idle connections are few: never more than the exchanges that ran
// at the same time.
class VelmoranConnections
{
public:
    // The connections to host:port, over TLS or not: one object per server for the life of
    // the process.
    static VelmoranConnections& to(const std::string& host, Poco::UInt16 port, bool tls);

    // The process-wide TLS client set-up: one client context from the "openSSL.client." keys
    // that always verifies the server's certificate and host name, with a session cache, and
    // a certificate handler that rejects every certificate failing verification. Installed in
    // POCO's SSL manager on first use, under a lock, and never replaced. Throws when the keys
    // name files that cannot be used.
    static Poco::Net::Context::Ptr clientContext();

    // A connection for one exchange. With `reuseWithin` above zero, a connection given back
    // open less than that long ago whose server has not closed it meanwhile; otherwise a new,
    // unconnected one that resumes the server's last TLS session when it connects.
    std::unique_ptr<VelmoranConnection> take(Poco::Timespan reuseWithin);

    // Takes a connection back after its exchange. `replied`: the server answered on it, so
    // its TLS session is kept for the next connection. `keepOpen`: it may carry another exchange
    // and is kept idle; otherwise it is closed.
    void giveBack(std::unique_ptr<VelmoranConnection> connection, bool replied, bool keepOpen);

private:
    struct Idle
    {
        std::unique_ptr<VelmoranConnection> connection;
        Poco::Timestamp since;
    };

    VelmoranConnections(std::string host, Poco::UInt16 port, bool tls);

    std::unique_ptr<VelmoranConnection> takeIdle(Poco::Timespan reuseWithin);
    std::unique_ptr<VelmoranConnection> makeConnection();

    const std::string host_;
    const Poco::UInt16 port_;
    const bool tls_;
    std::mutex mutex_;
    Poco::Net::Session::Ptr tlsSession_;
    std::vector<Idle> idle_;  // the most recently given back last
};

}  // namespace EdcConnector
