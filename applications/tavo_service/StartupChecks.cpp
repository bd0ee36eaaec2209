/*
 * Checks paths on disk while the service starts and turns what it finds wrong into exceptions
 * whose text starts with the configuration key. The web root is only inspected, whereas the two
 * log functions first make missing directories and then open the log file itself, since only a
 * real open shows that writing works. No state is kept between calls.
 */
#include "StartupChecks.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "log/LogText.h"

namespace
{
// Escaping keeps control characters in a configured value out of the message. Being [[noreturn]],
// it lets callers carry on after a failed test without an else.
[[noreturn]] void refuse(const std::string& key, const std::string& value, const std::string& why)
{
    throw Poco::InvalidArgumentException(
        Poco::format("%s: %s %s", key, escapeControlCharacters(value), why));
}

// Opens the file for appending as a log channel would, and closes it at once; a file that
// was made for the test is removed again.
void requireWritableFile(const std::string& key, const std::string& value, const std::string& file)
{
    std::error_code unknown;
    const bool existed = std::filesystem::exists(file, unknown);
    // O_CREAT makes the test cover the right to add a file to the directory, and without O_TRUNC
    // an existing log keeps its content.
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0)
        refuse(key, value, Poco::format("is not writable: %s", std::string(std::strerror(errno))));
    ::close(descriptor);
    if (!existed)
        ::unlink(file.c_str());
}

void makeDirectories(const std::string& key, const std::string& value, const Poco::Path& directory)
{
    Poco::File file(directory);
    try
    {
        file.createDirectories();
    }
    catch (const Poco::Exception& exc)
    {
        // Rethrown so that the message names the key, which POCO's own file exception does not
        // know.
        refuse(key, value, "cannot be made: " + exc.displayText());
    }
    // createDirectories leaves a file of the directory's name alone.
    if (!file.isDirectory())
        refuse(key, value, "cannot be made: " + file.path() + " is a file");
}
}  // namespace

void checkWebRoot(const std::string& webRoot, const std::vector<Poco::Path>& configurationFiles)
{
    const std::string key = "file-connector.path";
    std::string root = webRoot;
    // "/srv/web//" becomes "/srv/web"; the size test keeps a root of "/" from becoming empty.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    std::error_code error;
    // Follows links, so a link to a directory is accepted; with the error code a missing path
    // gives a status instead of an exception.
    const std::filesystem::file_status status = std::filesystem::status(root, error);
    if (!std::filesystem::exists(status))
        refuse(key, webRoot, "does not exist");
    if (!std::filesystem::is_directory(status))
        refuse(key, webRoot, "is not a directory");
    // A directory needs the read right to be listed and the execute right for files in it to be
    // opened.
    if (::access(root.c_str(), R_OK | X_OK) != 0)
        refuse(key, webRoot,
               Poco::format("is not readable: %s", std::string(std::strerror(errno))));
    // The file server follows the path as written, links included; the canonical form
    // catches a root that reaches the file through links or "..".
    auto inside = [](std::string directory, const std::string& file)
    {
        // With the separator added, "/srv/web" does not match "/srv/web-conf/a.ini"; a root of "/"
        // already ends with one.
        if (directory.empty() || directory.back() != '/')
            directory += '/';
        return !file.empty() && file.compare(0, directory.size(), directory) == 0;
    };
    const std::string canonicalRoot = std::filesystem::canonical(root, error).string();
    for (const Poco::Path& file : configurationFiles)
    {
        const std::string canonicalFile =
            std::filesystem::canonical(file.toString(), error).string();
        // If "/srv/web" links to "/opt/site", the file "/opt/site/a.ini" passes the first test and
        // is caught by the second.
        if (inside(root, Poco::Path(file).makeAbsolute().toString()) ||
            inside(canonicalRoot, canonicalFile))
            refuse(key, webRoot, "holds the configuration file " + file.toString());
    }
}

void prepareLogDirectory(const Poco::Path& directory)
{
    const std::string key = "service.logger-path";
    const std::string value = directory.toString();
    // Must come first: opening "trace.log" creates the file but no directory.
    makeDirectories(key, value, directory);
    requireWritableFile(key, value, Poco::Path(directory, "trace.log").toString());
}

void prepareLogChannelDirectories(const Poco::Util::AbstractConfiguration& config)
{
    Poco::Util::AbstractConfiguration::Keys channels;
    config.keys("logging.channels", channels);
    for (const std::string& channel : channels)
    {
        const std::string key = "logging.channels." + channel + ".path";
        // A channel without a path has no file to test.
        if (!config.hasProperty(key))
            continue;
        // getString has already replaced references such as ${application.dir}, so the test for an
        // absolute path sees the final text.
        const std::string value = config.getString(key);
        if (value.empty())
            throw Poco::InvalidArgumentException(Poco::format("%s is empty", key));
        // POCO would take a relative path from the working directory, which is "/" under
        // --daemon, where service.logger-path is taken below the executable.
        const Poco::Path file(value);
        if (!file.isAbsolute())
            refuse(key, value,
                   "is not absolute: give the whole path (${application.dir} is the "
                   "executable's directory)");
        // For "/var/log/tavo/a.log" this makes "/var/log/tavo/".
        makeDirectories(key, value, file.parent());
        requireWritableFile(key, value, file.toString());
    }
}
