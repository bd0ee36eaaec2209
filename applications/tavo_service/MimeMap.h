#pragma once

#include <Poco/Logger.h>
#include <Poco/Path.h>

#include <map>
#include <string>

// Translates between file name extensions and MIME types with one fixed, process-wide table:
// the static file server asks for the type of the file it sends, the patient interface for the
// extension under which it stores an upload. Make one on the stack for a lookup; all objects
// share the table, which is complete before any thread uses it and never changes.
class MimeMap
{
public:
    MimeMap();

    // The type of the path's extension (the text after the file name's last "."), compared
    // case-sensitively; "application/octet-stream" and an error line when there is none.
    std::string getMimeType(const std::string& path) const;
    std::string getMimeType(const Poco::Path& path) const;

    // The first extension, in ascending order, whose type equals mimeType without regard to
    // case; "bin" and an error line when there is none.
    std::string getExtension(const std::string& mimeType) const;

    // The table itself, ordered by extension.
    static const std::map<std::string, std::string>& table();

private:
    Poco::Logger& logger;
};
