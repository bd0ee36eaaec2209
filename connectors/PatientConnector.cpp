#include "connectors/PatientConnector.h"

void PatientConnector::Settings::setHost(const std::string& newHost)
{
    host = newHost;
}

void PatientConnector::Settings::setPort(int newPort)
{
    port = newPort;
}
