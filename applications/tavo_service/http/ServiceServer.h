#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/SharedPtr.h>

#include "http/OverloadRefusal.h"
#include "http/ServiceConnection.h"

// One HTTP(S) server of the service: POCO's TCP server with the service's own connections
// (see ServiceConnection), each asking `handlers` for the handler of every request, and an
// answer for the connections it has no room for (see OverloadRefusal). Worker threads come
// from POCO's default thread pool.
class ServiceServer : public Poco::Net::TCPServer
{
public:
    // bodyMinRate: the bytes a second a request body must average once the receive time-out
    // from its first read is over; 0: none (see RequestSession::BodyDeadline).
    ServiceServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                  const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                  int bodyMinRate = 0);
    ~ServiceServer() override;

    // Stops accepting connections and ends every open one once its current request is
    // answered; waits for those replies. Logs the refusals not logged yet.
    void stopAll();

private:
    ServiceServer(Poco::SharedPtr<ServiceConnectionFactory> connections,
                  const Poco::Net::ServerSocket& socket, Poco::Net::HTTPServerParams::Ptr params);

    Poco::SharedPtr<ServiceConnectionFactory> connections;
    Poco::AutoPtr<OverloadRefusal> refusal;
};
