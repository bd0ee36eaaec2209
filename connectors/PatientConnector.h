#pragma once

#include <string>

// The request handler of the patient app's interface under "/api/patient". This header holds
// its settings record; the handler itself grows here.
class PatientConnector
{
public:
    // MongoDB of the study configurations and the reply indent, for the patient handler.
    class Settings
    {
    public:
        Settings() = default;

        void setHost(const std::string& host);
        void setPort(int port);

        std::string host = "localhost";
        int port = 27017;
        int jsonIndent = 2;
    };
};
