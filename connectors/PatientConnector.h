#pragma once

#include <string>

// The patient app's interface under "/api/patient": the settings its request handler reads.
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
