#include "edcconnector/VelmoranConnector.h"

namespace EdcConnector
{

void VelmoranConnector::Settings::setScheme(const std::string& value)
{
    scheme = value;
}

void VelmoranConnector::Settings::setHost(const std::string& value)
{
    host = value;
}

void VelmoranConnector::Settings::setPort(int value)
{
    port = value;
}

void VelmoranConnector::Settings::setTavoPath(const std::string& value)
{
    tavoPath = value;
}

void VelmoranConnector::Settings::setDtpPath(const std::string& value)
{
    dtpPath = value;
}

void VelmoranConnector::Settings::setDbHost(const std::string& value)
{
    dbHost = value;
}

void VelmoranConnector::Settings::setDbPort(int value)
{
    dbPort = value;
}

}  // namespace EdcConnector
