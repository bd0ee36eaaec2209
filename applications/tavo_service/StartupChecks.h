#pragma once

#include <Poco/Path.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>
#include <vector>

// What the start checks on disk once the settings are read, so that a directory the service
// cannot use stops the start with its reason instead of failing each request (or the log)
// later. Each throws Poco::InvalidArgumentException naming the key and its value.

// The web root must exist, be a readable directory, and not hold one of the configuration files
// (the service would serve its own passwords). Names "file-connector.path".
void checkWebRoot(const std::string& webRoot, const std::vector<Poco::Path>& configurationFiles);

// Makes the log directory with its missing parents and checks that "trace.log" can be written
// in it, without changing or leaving a file. Names "service.logger-path".
void prepareLogDirectory(const Poco::Path& directory);

// The same for the file of each channel that POCO's logging keys give a path
// ("logging.channels.<name>.path"), which must be absolute. Names that key.
void prepareLogChannelDirectories(const Poco::Util::AbstractConfiguration& config);
