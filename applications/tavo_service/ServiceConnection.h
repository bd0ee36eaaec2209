#pragma once

#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <set>

#include "RequestSession.h"

class ServiceConnectionFactory;

// Serves the requests of one client connection, one after the other, as POCO's HTTP server
// does, with three differences that keep every request of a connection where its client put
// it: a request whose body framing is ambiguous gets 400 (or 501 for a transfer coding the
// service does not decode) and the connection is closed; the handler reads a body stream
// that ends exactly where the framing says; and what the handler leaves of the body is
// discarded afterwards, up to kMaxDiscardedBody bytes within the receive time-out, or else
// the connection is closed after the reply.
class ServiceConnection : public Poco::Net::TCPServerConnection
{
public:
    static const std::streamsize kMaxDiscardedBody = 1 << 20;

    // The factory must outlive the connection (the server's dispatcher keeps it).
    ServiceConnection(const Poco::Net::StreamSocket& socket, ServiceConnectionFactory& factory);
    ~ServiceConnection() override;

    void run() override;

    // Ends the connection once its current request is answered, or at once when it waits
    // for a request. Called from another thread.
    void stop();

private:
    friend class ServiceConnectionFactory;

    void serve(RequestSession& session);
    void refuse(RequestSession& session, Poco::Net::HTTPResponse::HTTPStatus status,
                const std::string& reason);

    ServiceConnectionFactory& factory;
    Poco::Logger& logger;
    std::atomic<bool> stopped{false};
    // Held while a request is served, so that stop() waits for its reply.
    Poco::FastMutex serving;
};

// Makes the connections of one server, and keeps track of them so that the server can end
// them when it stops.
class ServiceConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    ServiceConnectionFactory(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             Poco::Net::HTTPServerParams::Ptr params);

    Poco::Net::TCPServerConnection* createConnection(
        const Poco::Net::StreamSocket& socket) override;

    // Ends every connection, now and from now on, once its current request is answered.
    void stopConnections();

    Poco::Net::HTTPRequestHandlerFactory& handlers() { return *handlerFactory.get(); }
    Poco::Net::HTTPServerParams::Ptr params() const { return serverParams; }

private:
    friend class ServiceConnection;
    // Registration of live connections; a connection added after stopConnections is stopped.
    void add(ServiceConnection* connection);
    void remove(ServiceConnection* connection);

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory;
    Poco::Net::HTTPServerParams::Ptr serverParams;
    Poco::FastMutex registry;
    std::set<ServiceConnection*> connections;
    bool stopping = false;
};
