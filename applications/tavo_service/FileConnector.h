#pragma once

#include <Poco/Logger.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <string>

class StaticFile;

// Serves the web front end's static files from the web root. A path that names no regular
// file inside the root gets the default file "index.html" instead; only when that is missing
// too does the client get a small 404 page. With a second port configured, files are served
// only on that port. One object serves one request.
class FileConnector : public Poco::Net::HTTPRequestHandler
{
public:
    // The static file server's settings, filled once at start-up and read-only afterwards.
    class Settings
    {
    public:
        Settings() = default;

        void setPath(const std::string& newPath);
        void setPort(int newPort);

        // The absolute web root; it must end with a separator, since request paths are
        // joined to it as text.
        std::string path = "./www/";
        std::string indexFile = "index.html";
        // The second port, 0 when there is none.
        int port = 0;
    };

    // basePath is the part of the request path that names the root ("/").
    FileConnector(const Settings& settings, const std::string& basePath);

    void handleRequest(Poco::Net::HTTPServerRequest& request,
                       Poco::Net::HTTPServerResponse& response) override;

    // Sends the file `name` (relative to the web root). False when it was not sent; the
    // response's status and content type then describe why (404 missing, 500 unreadable).
    // Within handleRequest the body goes straight to the client's socket; called on its own,
    // through the response's stream.
    bool sendFile(const std::string& name, Poco::Net::HTTPServerResponse& response);

    // The headers that forbid caching, each replacing an earlier value.
    static void setNoCacheHeaders(Poco::Net::HTTPServerResponse& response);

private:
    // The absolute path of `name` below the root; throws FileNotFoundException for a name
    // that holds control characters or that resolves to a place outside the root.
    std::string resolve(const std::string& name) const;
    void sendBody(StaticFile& file, Poco::Net::HTTPServerResponse& response);
    // Logs why a file could not be sent, and makes the reply a 500.
    void failed(const std::string& reason, Poco::Net::HTTPServerResponse& response);
    void sendNotFoundPage(Poco::Net::HTTPServerResponse& response);
    static void sendEmpty(Poco::Net::HTTPServerResponse& response,
                          Poco::Net::HTTPResponse::HTTPStatus status);

    Poco::Logger& logger;
    std::string root;
    std::string indexFile;
    int port;
    std::string basePath;
    // The request being answered, while handleRequest runs.
    Poco::Net::HTTPServerRequest* request = nullptr;
};
