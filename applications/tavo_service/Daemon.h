#pragma once

#include <string>

// Detaches the service from the command that started it (--daemon), once its configuration
// has been read and checked: a start failure up to then still reaches standard error and the
// command's exit code, and one after it goes to the log.
//
// Forks; the parent exits with 0 once the child runs in a session of its own with its
// standard streams on /dev/null, its working directory "/" and, when pidFile is not empty,
// its own process id in that file. umask 027 is set unless the command line gave one. Must be
// called while the process has only one thread, and before the log file is opened.
void detachFromTerminal(const std::string& pidFile, bool umaskGiven);
