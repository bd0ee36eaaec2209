#include "connectors/ConfigConnector.h"

void ConfigConnector::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void ConfigConnector::Settings::setPort(int newPort)
{
    port = newPort;
}
