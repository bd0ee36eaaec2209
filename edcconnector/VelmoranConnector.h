#pragma once

#include <string>

namespace EdcConnector
{

// The capture-server client core: builds, sends and parses the XML documents exchanged with
// the capture server. This header holds its settings record; the client itself grows here.
class VelmoranConnector
{
public:
    // Where the capture server and the study configurations' MongoDB server are. The
    // connectors copy the record when they are constructed.
    class Settings
    {
    public:
        Settings() = default;

        void setScheme(const std::string& scheme);
        void setHost(const std::string& host);
        void setPort(int port);
        void setTavoPath(const std::string& path);
        void setDtpPath(const std::string& path);
        void setDbHost(const std::string& host);
        void setDbPort(int port);

        std::string scheme;
        std::string host;
        int port = 0;
        std::string tavoPath;
        std::string dtpPath;
        std::string dbHost;
        int dbPort = 0;
    };
};

}  // namespace EdcConnector
