/*
 * Answers the requests of one client connection in turn and lets another thread end all
 * connections in an orderly way. run() waits for a request, and serve() parses it, settles its
 * body framing, calls the handler and drops the unread body; refuse() answers what cannot be
 * served and ends keep-alive. The factory registers each connection from construction to
 * destruction. Locks are taken in the order registry, then serving.
 */
#include "ServiceConnection.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <memory>

#include "RequestFraming.h"
#include "ServiceRequest.h"

ServiceConnection::ServiceConnection(const Poco::Net::StreamSocket& socket,
                                     ServiceConnectionFactory& connectionFactory)
    : TCPServerConnection(socket),
      factory(connectionFactory),
      logger(Poco::Logger::get("ServiceConnection"))
{
    // Last step of construction: from here on stopConnections() may call stop() from its own
    // thread, which needs the members ready.
    factory.add(this);
}

ServiceConnection::~ServiceConnection()
{
    // Waits while stopConnections() holds the registry, so a connection it is stopping is not
    // destroyed under it.
    factory.remove(this);
}

void ServiceConnection::run()
{
    RequestSession session(socket(), factory.params());
    while (!stopped && session.hasMoreRequests())
    {
        try
        {
            Poco::FastMutex::ScopedLock lock(serving);
            // Checked again under the lock, since stop() may have run during the wait in
            // hasMoreRequests() and shut the socket down.
            if (stopped)
                break;
            serve(session);
        }
        catch (const Poco::Net::NoMessageException&)
        {
            break;
        }
        catch (const Poco::Exception&)
        {
            // The session keeps the network error behind a failed read or write; it says more than
            // the exception that followed from it.
            if (session.networkException())
                session.networkException()->rethrow();
            throw;
        }
    }
}

void ServiceConnection::serve(RequestSession& session)
{
    const Poco::Net::HTTPServerParams& params = *factory.params();
    Poco::Net::HTTPServerResponseImpl response(session);
    std::unique_ptr<Poco::Net::HTTPServerRequestImpl> parsed;
    RequestFraming framing;
    try
    {
        parsed =
            std::make_unique<Poco::Net::HTTPServerRequestImpl>(response, session, factory.params());
        framing = RequestFraming::of(*parsed);
    }
    catch (const Poco::SyntaxException&)
    {
        // POCO could not read the Content-Length as a number.
        refuse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST,
               "Content-Length is not a decimal number");
        return;
    }
    catch (const Poco::NotImplementedException& exc)
    {
        refuse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, exc.message());
        return;
    }
    catch (const Poco::Net::NoMessageException&)
    {
        // NoMessageException derives from MessageException, so it has to be caught before it: a
        // client that just closed would otherwise be sent a 400.
        throw;
    }
    catch (const Poco::Net::MessageException& exc)
    {
        refuse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.message());
        return;
    }
    ServiceRequest request(*parsed, session, framing);

    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    response.setKeepAlive(params.getKeepAlive() && request.getKeepAlive() &&
                          session.canKeepAlive());
    if (!params.getSoftwareVersion().empty())
        response.set("Server", params.getSoftwareVersion());
    try
    {
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(
            factory.handlers().createRequestHandler(request));
        if (!handler)
        {
            refuse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, "no handler");
            return;
        }
        // Sent only once a handler exists and the status is still 200, so that a client is not
        // asked for a body that nobody will read.
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
            response.sendContinue();
        handler->handleRequest(request, response);
        const bool bodyDiscarded = request.discardRest(kMaxDiscardedBody, params.getTimeout());
        // Decided anew after the handler, which may have turned keep-alive off. An undiscarded
        // body also ends the connection, or its rest would be parsed as the next request.
        session.setKeepAlive(params.getKeepAlive() && response.getKeepAlive() &&
                             session.canKeepAlive() && bodyDiscarded);
    }
    catch (const Poco::Exception&)
    {
        // Once a reply has begun, a second status line would land in the middle of it.
        if (!response.sent())
        {
            try
            {
                refuse(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "");
            }
            catch (...)
            {
            }
        }
        throw;
    }
}

void ServiceConnection::refuse(RequestSession& session, Poco::Net::HTTPResponse::HTTPStatus status,
                               const std::string& reason)
{
    if (!reason.empty())
        logger.warning(Poco::format("%s from %s: %s",
                                    Poco::Net::HTTPResponse::getReasonForStatus(status),
                                    session.clientAddress().toString(), reason));
    // A response of its own: the request that failed to parse may be gone already.
    Poco::Net::HTTPServerResponseImpl response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send();
    // The response's own setting only tells the client; this one makes run() stop asking for
    // requests.
    session.setKeepAlive(false);
}

void ServiceConnection::stop()
{
    // Set before the lock is taken: if run() gets the lock next, it sees the flag and serves
    // nothing more. While a request is being served, the lock holds the shutdown back until its
    // reply is out.
    stopped = true;
    Poco::FastMutex::ScopedLock lock(serving);
    try
    {
        socket().shutdown();
    }
    catch (...)
    {
        // Already closed by the client.
    }
}

ServiceConnectionFactory::ServiceConnectionFactory(
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::Net::HTTPServerParams::Ptr params)
    : handlerFactory(std::move(handlers)), serverParams(std::move(params))
{
}

Poco::Net::TCPServerConnection* ServiceConnectionFactory::createConnection(
    const Poco::Net::StreamSocket& socket)
{
    return new ServiceConnection(socket, *this);
}

void ServiceConnectionFactory::stopConnections()
{
    Poco::FastMutex::ScopedLock lock(registry);
    // Set under the lock that add() takes, so a new connection is either in the set below or finds
    // stopping true.
    stopping = true;
    for (ServiceConnection* connection : connections)
        connection->stop();
}

void ServiceConnectionFactory::add(ServiceConnection* connection)
{
    Poco::FastMutex::ScopedLock lock(registry);
    connections.insert(connection);
    // The flag is enough here, as run() tests it before it waits for a first request.
    if (stopping)
        connection->stopped = true;
}

void ServiceConnectionFactory::remove(ServiceConnection* connection)
{
    Poco::FastMutex::ScopedLock lock(registry);
    connections.erase(connection);
}
