/*
 * Serves the requests of one connection in turn, and keeps a register of connections so that all
 * can be stopped. For each request, run takes the serving lock and calls serve, which receives the
 * head, prepares the reply and hands both to a handler. Failures are answered while no reply has
 * been sent, and keep-alive is then switched off, which ends the loop. stop shares the stopped
 * flag and the serving lock with run. The factory's register holds plain pointers under its own
 * lock, which connections enter and leave in their constructor and destructor.
 */
#include "http/ServiceConnection.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <memory>

#include "http/RequestHeadRules.h"
#include "http/RequestMemory.h"
#include "http/ServiceRequest.h"

ServiceConnection::ServiceConnection(const Poco::Net::StreamSocket& socket,
                                     ServiceConnectionFactory& connectionFactory)
    : TCPServerConnection(socket),
      factory(connectionFactory),
      logger(Poco::Logger::get("ServiceConnection"))
{
    factory.add(this);
}

ServiceConnection::~ServiceConnection()
{
    factory.remove(this);
}

void ServiceConnection::run()
{
    RequestSession session(socket(), factory.params(), factory.bodyMinRate());
    // The wait for the next request happens without the serving lock, so stop never has to wait
    // for an idle connection.
    while (!stopped && session.hasMoreRequests())
    {
        try
        {
            Poco::FastMutex::ScopedLock lock(serving);
            // Asked again under the lock, since stop may have run between the loop's test and the
            // locking.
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
            // A network failure that the session has recorded leaves run in place of the exception
            // caught here.
            if (session.networkException())
                session.networkException()->rethrow();
            throw;
        }
    }
}

void ServiceConnection::serve(RequestSession& session)
{
    // Called on the worker thread for each request, before it is known whether the head will be
    // accepted.
    RequestMemory::startRequest();
    ServiceRequest request(session, factory.params());
    if (!receiveHead(session, request))
        return;
    prepareReply(session, request);
    try
    {
        handle(session, request);
    }
    catch (const Poco::Exception&)
    {
        // A body that failed under the handler's read is the client's fault, not the handler's.
        if (!request.bodyFailure().empty())
        {
            answerBodyFailure(session, request);
            return;
        }
        // The empty reason keeps refuse from logging; the handler's exception goes on to the
        // caller instead.
        if (!request.reply().sent())
            refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR, "");
        throw;
    }
}

bool ServiceConnection::receiveHead(RequestSession& session, ServiceRequest& request)
{
    // The handler for UnsupportedVersionException must stay before the one for MessageException,
    // its base, or the client would get 400 instead of 505. Exceptions not named here, such as a
    // failed read, pass through serve to run.
    try
    {
        request.receiveHead();
        return true;
    }
    catch (const Poco::TimeoutException&)
    {
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT,
                      "request head not complete within the receive time-out");
    }
    catch (const UnsupportedVersionException& exc)
    {
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_VERSION_NOT_SUPPORTED,
                      exc.displayText());
    }
    catch (const Poco::NotImplementedException& exc)
    {
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, exc.message());
    }
    catch (const Poco::Net::NoMessageException&)
    {
        throw;
    }
    catch (const Poco::Net::MessageException& exc)
    {
        // Also a head that the client's end of the connection cut off.
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.message());
    }
    return false;
}

void ServiceConnection::prepareReply(RequestSession& session, ServiceRequest& request)
{
    const Poco::Net::HTTPServerParams& params = *factory.params();
    ServiceResponse& response = request.reply();
    response.setDate(Poco::Timestamp());
    response.setVersion(request.getVersion());
    // The server's parameters, the client and the session must all agree. handle reads the result
    // back from the response, so a handler can still turn keep-alive off.
    response.setKeepAlive(params.getKeepAlive() && RequestHeadRules::keepsAlive(request) &&
                          session.canKeepAlive());
    if (!params.getSoftwareVersion().empty())
        response.set("Server", params.getSoftwareVersion());
}

void ServiceConnection::handle(RequestSession& session, ServiceRequest& request)
{
    const Poco::Net::HTTPServerParams& params = *factory.params();
    ServiceResponse& response = request.reply();
    std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(
        factory.handlers().createRequestHandler(request));
    if (!handler)
    {
        refuse(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED, "no handler");
        return;
    }
    // Must come before readBodyAhead: a client waiting for "100 Continue" holds its body back. The
    // handler factory has run by now, and if it set a status other than 200, no continue is sent.
    if (RequestHeadRules::expectsContinue(request) &&
        response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
        response.sendContinue();
    if (!readBodyAhead(session, request))
        return;
    handler->handleRequest(request, response);
    // Body bytes left in the connection would be read as the head of the next request, so the
    // connection is kept only if the rest could be discarded.
    const bool bodyDiscarded = request.discardRest(kMaxDiscardedBody, params.getTimeout());
    session.setKeepAlive(params.getKeepAlive() && response.getKeepAlive() &&
                         session.canKeepAlive() && bodyDiscarded);
    // The handler returned normally, so a body failure is only logged.
    if (!request.bodyFailure().empty())
        warnOfBody(request);
}

void ServiceConnection::answerBodyFailure(RequestSession& session, ServiceRequest& request)
{
    // A second status cannot follow a reply already sent; all that is left is to log and to close.
    if (request.reply().sent())
    {
        warnOfBody(request);
        session.setKeepAlive(false);
    }
    else
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, request.bodyFailure());
}

bool ServiceConnection::readBodyAhead(RequestSession& session, ServiceRequest& request)
{
    try
    {
        request.readBodyAhead(kMaxBufferedBody);
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        refuseQuietly(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST, exc.displayText());
        return false;
    }
}

void ServiceConnection::warnOfBody(const ServiceRequest& request)
{
    logger.warning(Poco::format("request body from %s ended before its framing says: %s",
                                request.clientAddress().toString(), request.bodyFailure()));
}

void ServiceConnection::refuseQuietly(RequestSession& session,
                                      Poco::Net::HTTPResponse::HTTPStatus status,
                                      const std::string& reason)
{
    try
    {
        refuse(session, status, reason);
    }
    catch (...)
    {
        // The client has gone; the connection ends.
    }
    // Repeated here because refuse may have thrown before reaching its own call.
    session.setKeepAlive(false);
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
    // Fixed, since a refused head may have yielded no version to repeat.
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    // The client gets the status alone; the reason goes only to the log.
    response.setContentLength(0);
    response.send();
    session.setKeepAlive(false);
}

void ServiceConnection::stop()
{
    // Set before waiting for the lock, so that run takes no further request. The lock then holds
    // the shutdown back until the request being served is finished, and stop blocks for that long.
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
    Poco::Net::HTTPRequestHandlerFactory::Ptr handlers, Poco::Net::HTTPServerParams::Ptr params,
    int bodyMinRate)
    : handlerFactory(std::move(handlers)), serverParams(std::move(params)), minRate(bodyMinRate)
{
}

Poco::Net::TCPServerConnection* ServiceConnectionFactory::createConnection(
    const Poco::Net::StreamSocket& socket)
{
    // The server that asked for the connection owns it. The connection uses this factory up to its
    // destructor, so the factory must outlive it.
    return new ServiceConnection(socket, *this);
}

void ServiceConnectionFactory::stopConnections()
{
    // Held through the whole loop, so no connection can be destroyed while its stop runs. The lock
    // order is registry, then serving: code that runs under serving must not ask for registry, or
    // the two threads would wait for each other.
    Poco::FastMutex::ScopedLock lock(registry);
    stopping = true;
    for (ServiceConnection* connection : connections)
        connection->stop();
}

void ServiceConnectionFactory::add(ServiceConnection* connection)
{
    Poco::FastMutex::ScopedLock lock(registry);
    connections.insert(connection);
    // A connection created after stopConnections is missed by its loop; marked here, its run
    // returns without serving anything.
    if (stopping)
        connection->stopped = true;
}

void ServiceConnectionFactory::remove(ServiceConnection* connection)
{
    Poco::FastMutex::ScopedLock lock(registry);
    connections.erase(connection);
}
