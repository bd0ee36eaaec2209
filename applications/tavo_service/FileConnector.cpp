#include "FileConnector.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Path.h>
#include <Poco/URI.h>

#include <algorithm>

#include "LogText.h"
#include "MimeMap.h"
#include "jsonapi/TransportSecurity.h"

void FileConnector::Settings::setPath(const std::string& newPath)
{
    path = newPath;
}

void FileConnector::Settings::setPort(int newPort)
{
    port = newPort;
}

FileConnector::FileConnector(const Settings& settings, const std::string& base)
    : logger(Poco::Logger::get("FileConnector")),
      root(settings.path),
      indexFile(settings.indexFile),
      port(settings.port),
      basePath(base)
{
}

void FileConnector::handleRequest(Poco::Net::HTTPServerRequest& request,
                                  Poco::Net::HTTPServerResponse& response)
{
    std::string path;
    try
    {
        path = Poco::URI(request.getURI()).getPath();
    }
    catch (const Poco::SyntaxException&)
    {
        // A percent escape that cannot be decoded: the target names nothing.
        sendEmpty(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    path.erase(0, std::min(basePath.size(), path.size()));

    if (port != 0 && port != request.serverAddress().port())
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
        throw Poco::FileNotFoundException(escapeControlCharacters(name));
    Poco::Path path(root + name);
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
        // A directory opens on Linux but has no bytes to send: it counts as missing.
        if (!Poco::File(file).isFile())
            throw Poco::FileNotFoundException(file);
        response.sendFile(file, MimeMap().getMimeType(Poco::Path(file)));
        return true;
    }
    catch (const Poco::FileNotFoundException& exc)
    {
        logger.warning("exception : " + escapeControlCharacters(exc.displayText()));
        response.setContentType("text/html");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    }
    catch (const Poco::OpenFileException& exc)
    {
        logger.warning("exception : " + escapeControlCharacters(exc.displayText()));
        response.setContentType("text/html");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    }
    catch (...)
    {
        logger.warning("exception : ...");
        response.setContentType("text/html");
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    }
    return false;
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
    // A file that was found but could not be opened leaves its length and date behind.
    response.setContentLength(Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH);
    response.erase("Last-Modified");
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
