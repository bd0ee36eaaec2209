#pragma once

#include <Poco/JSON/Object.h>
#include <Poco/Logger.h>

#include <string>

namespace EdcConnector
{
class Status;
}

namespace Poco::Net
{
class HTTPServerResponse;
}

// Maps JSON:API requests onto the documents of the MongoDB study databases (one database per
// study configuration, one collection per item type) and builds the JSON:API replies.
//
// A helper serves one request on one worker thread: it keeps one reply (a JSON:API document and
// an HTTP status) that every reading operation replaces, and the handler finally writes it with
// send(). Reading operations reset the reply and either fill "data" and return true, or fill
// "errors" (exactly one error object), set the status and return false. Every operation catches
// what it throws and turns it into a 500 error reply. MongoDB is reached through a pooled client
// taken for the length of one operation, so helpers share no connection and need no lock.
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

    // basePath: the path under which the handler's resources lie ("/api/config/studies"); every
    // link starts with the settings' prefix followed directly by it. The reply is empty until
    // the first reset() or operation.
    JsonApiHelper(const std::string& basePath, const Settings& settings);
    ~JsonApiHelper();

    JsonApiHelper(const JsonApiHelper&) = delete;
    JsonApiHelper& operator=(const JsonApiHelper&) = delete;

    const Settings& getSettings() const { return settings; }

    // A fresh reply {"jsonapi": {"version": "1.0"}} with status 200.
    void reset();
    // True exactly when the reply status is 200 (201 and 204 are not).
    bool isOk() const { return status == 200; }
    int getStatus() const { return status; }

    // Each replaces the reply by one holding a single error object.
    void setError(const int& status, const std::string& title);
    void setError(const int& status, const std::string& title, const std::string& pointer);
    // 401 for code -2, 403 for code -3, 500 for any other code.
    void setErrorFromStatus(EdcConnector::Status status);

    // The reply document without any whitespace.
    std::string toString() const;

    // Writes status, headers and the reply indented by the settings' jsonIndent. The document is
    // rendered before anything goes out, so a value without a text form yields a clean 500
    // reply; a 204 reply carries headers only. A reply whose status is not 200 is logged.
    void send(Poco::Net::HTTPServerResponse& response);

private:
    // Runs an operation's body; an exception becomes a 500 error reply titled after the
    // operation's signature, and the result false.
    template <typename Body>
    bool guarded(const char* signature, Body&& body);

    static std::string exceptionTitle(const std::string& signature, const std::string& what);
    std::string render(int indent) const;
    Poco::JSON::Object::Ptr newErrorObject(int errorStatus, const std::string& title);
    void setErrorObject(const Poco::JSON::Object::Ptr& error);

    Poco::Logger& logger;
    Settings settings;
    std::string basePath;
    Poco::JSON::Object::Ptr document;
    int status = 0;
};
