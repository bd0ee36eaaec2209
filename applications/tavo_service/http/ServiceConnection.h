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

#include "http/RequestSession.h"

class ServiceConnectionFactory;
class ServiceRequest;

// Serves the requests of one client connection, one after the other, as POCO's HTTP server
// does, with differences that keep every request of a connection what and where its client put
// it: the head is read by RequestHeadReader, and one it refuses gets 400; a request whose body
// framing is ambiguous gets 400 (or 501 for a transfer coding the service does not decode); a
// body of up to kMaxBufferedBody bytes is read before the handler is called, so that one that
// ends before its framing says gets 400 without any handler seeing it, and a longer one that
// does so fails the handler's read (400 when nothing was sent yet); the handler reads a body
// stream that ends exactly where the framing says; and what the handler leaves of the body is
// discarded afterwards, up to kMaxDiscardedBody bytes within the receive time-out. A refused
// request, and one whose body could not be read to its end, closes the connection after the
// reply, with a warning.
class ServiceConnection : public Poco::Net::TCPServerConnection
{
public:
    // The handlers refuse larger bodies.
    static const std::streamsize kMaxBufferedBody = 1 << 20;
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

    // One request: its head, its reply's head fields, the handler, and the refusals.
    void serve(RequestSession& session);
    // False, with the refusal sent, when the head cannot be taken; throws NoMessageException
    // when the client closed the connection before a request.
    bool receiveHead(RequestSession& session, ServiceRequest& request);
    // The fields every reply carries: date, version, keep-alive and the server's name.
    void prepareReply(RequestSession& session, ServiceRequest& request);
    // Finds the handler, reads a short body ahead, calls the handler and discards what it left
    // of the body.
    void handle(RequestSession& session, ServiceRequest& request);
    // After a handler failed on a body that ended early: 400, or a warning when the reply went.
    void answerBodyFailure(RequestSession& session, ServiceRequest& request);
    // False, with the 400 reply, when the body ended before its framing says.
    bool readBodyAhead(RequestSession& session, ServiceRequest& request);
    // A reply of status with an empty body; the connection is closed after it. A reason is
    // logged as a warning.
    void refuse(RequestSession& session, Poco::Net::HTTPResponse::HTTPStatus status,
                const std::string& reason);
    // The same, for a client that may have gone already.
    void refuseQuietly(RequestSession& session, Poco::Net::HTTPResponse::HTTPStatus status,
                       const std::string& reason);
    // The warning for a body that failed while the handler read it or after its reply.
    void warnOfBody(const ServiceRequest& request);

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
    // bodyMinRate: see RequestSession.
    ServiceConnectionFactory(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             Poco::Net::HTTPServerParams::Ptr params, int bodyMinRate);

    Poco::Net::TCPServerConnection* createConnection(
        const Poco::Net::StreamSocket& socket) override;

    // Ends every connection, now and from now on, once its current request is answered.
    void stopConnections();

    Poco::Net::HTTPRequestHandlerFactory& handlers() { return *handlerFactory.get(); }
    Poco::Net::HTTPServerParams::Ptr params() const { return serverParams; }
    int bodyMinRate() const { return minRate; }

private:
    friend class ServiceConnection;
    // Registration of live connections; a connection added after stopConnections is stopped.
    void add(ServiceConnection* connection);
    void remove(ServiceConnection* connection);

    Poco::Net::HTTPRequestHandlerFactory::Ptr handlerFactory;
    Poco::Net::HTTPServerParams::Ptr serverParams;
    const int minRate;
    Poco::FastMutex registry;
    std::set<ServiceConnection*> connections;
    bool stopping = false;
};
