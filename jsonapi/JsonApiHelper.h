#pragma once

#include <string>

// Maps JSON:API requests onto the documents of the MongoDB study databases and builds the
// JSON:API replies. This header holds its settings record; the helper itself grows here.
class JsonApiHelper
{
public:
    // The JSON:API store's settings, filled once at start-up and read-only afterwards.
    class Settings
    {
    public:
        Settings() = default;

        void setJsonApiPrefix(const std::string& prefix);
        void setHost(const std::string& host);
        const std::string& getHost() const { return host; }
        void setPort(int port);
        int getPort() const { return port; }
        void setJsonIndent(int indent);

        std::string jsonApiPrefix;
        std::string host = "localhost";
        int port = 27017;
        int jsonIndent = 2;
    };
};
