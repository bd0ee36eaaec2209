/*
 * Ties one connection factory to both the TCP server and the connections member, so that stopAll
 * can reach the connections the server had made.
 */
#include "http/ServiceServer.h"

ServiceServer::ServiceServer(Poco::Net::HTTPRequestHandlerFactory::Ptr handlers,
                             const Poco::Net::ServerSocket& socket,
                             Poco::Net::HTTPServerParams::Ptr params, int bodyMinRate)
    : ServiceServer(new ServiceConnectionFactory(std::move(handlers), params, bodyMinRate), socket,
                    params)
{
}

ServiceServer::ServiceServer(Poco::SharedPtr<ServiceConnectionFactory> connectionFactory,
                             const Poco::Net::ServerSocket& socket,
                             Poco::Net::HTTPServerParams::Ptr params)
    : TCPServer(Poco::Net::TCPServerConnectionFactory::Ptr(connectionFactory), socket, params),
      connections(connectionFactory),
      refusal(new OverloadRefusal(*this, params))
{
    setConnectionFilter(refusal);
}

ServiceServer::~ServiceServer()
{
    // The members are still alive here; the base class's destructor runs after they are gone.
    stopAll();
}

void ServiceServer::stopAll()
{
    // Accepting ends first, then the open connections; the flush comes last to take in refusals
    // made until then.
    stop();
    connections->stopConnections();
    refusal->flush();
}
