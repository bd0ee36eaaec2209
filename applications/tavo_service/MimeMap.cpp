#include "MimeMap.h"

#include <Poco/Format.h>
#include <Poco/String.h>

#include "log/LogText.h"

namespace
{
// Looked up once: Poco::Logger::get takes a process-wide lock, and a map is made for every
// file sent.
Poco::Logger& mimeMapLogger()
{
    static Poco::Logger& logger = Poco::Logger::get("MimeMap");
    return logger;
}
}  // namespace

MimeMap::MimeMap() : logger(mimeMapLogger()) {}

const std::map<std::string, std::string>& MimeMap::table()
{
    // "svg" comes twice with the same type; the map keeps one entry. The second pair is kept so
    // that the list stays comparable line by line with the type table it was taken from.
    static const std::map<std::string, std::string> types{
        {"html", "text/html"},
        {"htm", "text/html"},
        {"css", "text/css"},
        {"eot", "application/vnd.ms-fontobject"},
        {"woff", "application/font-woff"},
        {"woff2", "application/font-woff2"},
        {"ttf", "application/x-font-truetype"},
        {"svg", "image/svg+xml"},
        {"otf", "application/x-font-opentype"},
        {"json", "application/json"},
        {"js", "application/javascript"},
        {"pdf", "application/pdf"},
        {"weba", "audio/webm"},
        {"wav", "audio/x-wav"},
        {"jpg", "image/jpeg"},
        {"gif", "image/gif"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"tiff", "image/tiff"},
        {"tif", "image/tiff"},
        {"h261", "video/h261"},
        {"h263", "video/h263"},
        {"h264", "video/h264"},
        {"webm", "video/webm"},
    };
    return types;
}

std::string MimeMap::getMimeType(const std::string& path) const
{
    return getMimeType(Poco::Path(path));
}

std::string MimeMap::getMimeType(const Poco::Path& path) const
{
    const std::string extension = path.getExtension();
    const auto found = table().find(extension);
    if (found != table().end())
        return found->second;
    logger.error(
        Poco::format("Failed to map '%s' to mimetype", escapeControlCharacters(extension)));
    return "application/octet-stream";
}

std::string MimeMap::getExtension(const std::string& mimeType) const
{
    for (const auto& [extension, type] : table())
    {
        if (Poco::icompare(type, mimeType) == 0)
            return extension;
    }
    logger.error(
        Poco::format("Failed to map '%s' to extension", escapeControlCharacters(mimeType)));
    return "bin";
}
