#include "FileConnector.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>

#include "MimeMap.h"
#include "StaticFile.h"
#include "http/ServiceRequest.h"
#include "jsonapi/TransportSecurity.h"
#include "log/LogText.h"

void FileConnector::Settings::setPath(const std::string& newPath)
{
    path = newPath;
}

void FileConnector::Settings::setPort(int newPort)
{
    port = newPort;
}

namespace
{
// Looked up once: Poco::Logger::get takes a process-wide lock, and a handler is made for
// every request.
Poco::Logger& fileConnectorLogger()
{
    static Poco::Logger& logger = Poco::Logger::get("FileConnector");
    return logger;
}

// The connection's socket, when the request is one of a server that keeps it at hand.
Poco::Net::StreamSocket* socketOf(Poco::Net::HTTPServerRequest& request)
{
    if (auto* own = dynamic_cast<ServiceRequest*>(&request))
        return &own->socket();
    if (auto* poco = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request))
        return &poco->socket();
    return nullptr;
}
}  // namespace

FileConnector::FileConnector(const Settings& settings, const std::string& base)
    : logger(fileConnectorLogger()),
      root(settings.path),
      indexFile(settings.indexFile),
      port(settings.port),
      basePath(base)
{
}

void FileConnector::handleRequest(Poco::Net::HTTPServerRequest& serverRequest,
                                  Poco::Net::HTTPServerResponse& response)
{
    request = &serverRequest;
    std::string path;
    try
    {
        path = Poco::URI(serverRequest.getURI()).getPath();
    }
    catch (const Poco::SyntaxException&)
    {
        // A percent escape that cannot be decoded: the target names nothing.
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    path.erase(0, std::min(basePath.size(), path.size()));

    if (port != 0 && port != serverRequest.serverAddress().port())
    {
        setTransportSecurity(response);
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    if (!path.empty() && path != "/" && sendFile(path, response))
        return;
    if (response.sent())
        return;
    // The default file stands in for the one asked for, so it goes out as a success.
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    if (sendFile(indexFile, response) || response.sent())
        return;
    sendNotFoundPage(response);
}

std::string FileConnector::resolve(const std::string& name) const
{
    if (hasControlCharacters(name))
        throw Poco::FileNotFoundException(name);
    Poco::Path path(root + name);
    // The root is absolute after start-up; makeAbsolute would ask for the working directory
    // on every request all the same.
    if (!path.isAbsolute())
        path.makeAbsolute();
    const std::string file = path.toString();
    // Compared with the separator after the root, so that a sibling such as "www2" next to
    // "www/" is outside, also when the root was configured without its trailing separator.
    const std::string inside = root.empty() || root.back() == Poco::Path::separator()
                                   ? root
                                   : root + Poco::Path::separator();
    if (file.compare(0, inside.size(), inside) != 0)
        throw Poco::FileNotFoundException(file);
    return file;
}

bool FileConnector::sendFile(const std::string& name, Poco::Net::HTTPServerResponse& response)
{
    try
    {
        const std::string file = resolve(name);
        logger.debug(file);
        if (name == indexFile)
            setNoCacheHeaders(response);
        StaticFile opened(file);
        // The fields, and their order, of POCO's HTTPServerResponse::sendFile.
        response.set("Last-Modified",
                     Poco::DateTimeFormatter::format(opened.lastModified(),
                                                     Poco::DateTimeFormat::HTTP_FORMAT));
        response.setContentLength64(static_cast<Poco::Int64>(opened.size()));
        response.setContentType(MimeMap().getMimeType(Poco::Path(file)));
        response.setChunkedTransferEncoding(false);
        sendBody(opened, response);
        return true;
    }
    catch (const Poco::FileNotFoundException& exc)
    {
        logger.warning("exception : " + exc.displayText());
        response.setContentType("text/html");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    }
    catch (const Poco::Exception& exc)
    {
        // Once the header is out the reply cannot turn into another: the connection fails
        // like any other whose reply broke off.
        if (response.sent())
            throw;
        failed(exc.displayText(), response);
    }
    catch (const std::exception& exc)
    {
        if (response.sent())
            throw;
        failed(exc.what(), response);
    }
    catch (...)
    {
        if (response.sent())
            throw;
        failed("...", response);
    }
    return false;
}

void FileConnector::failed(const std::string& reason, Poco::Net::HTTPServerResponse& response)
{
    // An unreadable file (or web root) is the operator's to mend: the reason goes to the log.
    logger.warning("exception : " + reason);
    response.setContentType("text/html");
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
}

void FileConnector::sendBody(StaticFile& file, Poco::Net::HTTPServerResponse& response)
{
    Poco::Net::StreamSocket* socket = request ? socketOf(*request) : nullptr;
    if (!socket)
    {
        // For HEAD, send() gives a stream that takes the header only.
        file.copyTo(response.send());
        return;
    }
    const CorkedSocket cork(*socket);
    response.send().flush();
    if (request->getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD)
        return;
    // A file cut short while it was sent leaves the reply shorter than its Content-Length:
    // the connection ends with it, so that the client cannot take the next reply for the rest.
    if (file.sendTo(*socket) < file.size())
        response.setKeepAlive(false);
}

void FileConnector::setNoCacheHeaders(Poco::Net::HTTPServerResponse& response)
{
    response.set("Cache-Control", "no-cache, no-store, must-revalidate");
    response.set("Pragma", "no-cache");
    response.set("Expires", "0");
    setTransportSecurity(response);
}

void FileConnector::sendNotFoundPage(Poco::Net::HTTPServerResponse& response)
{
    setNoCacheHeaders(response);
    response.setChunkedTransferEncoding(true);
    response.setContentType("text/html");
    setTransportSecurity(response);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.send() << "<html><head><title>404</title></head><body>Not Found : " << indexFile
                    << "</body></html>";
}

void FileConnector::sendEmpty(Poco::Net::HTTPServerResponse& response,
                              Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.setContentLength(0);
    response.send();
}
