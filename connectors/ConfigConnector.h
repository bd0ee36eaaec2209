#pragma once

#include <string>

// The request handler of the administration interface under "/api/config". This header holds
// its settings record; the handler itself grows here.
class ConfigConnector
{
public:
    // MongoDB of the study configurations, for the administration handler.
    class Settings
    {
    public:
        Settings() = default;

        void setHost(const std::string& host);
        void setPort(int port);

        std::string host = "localhost";
        int port = 27017;
    };
};
