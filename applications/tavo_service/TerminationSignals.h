#pragma once

// The termination request on Linux: SIGINT, SIGTERM, SIGQUIT or SIGHUP. blockTerminationSignals
// must run on the main thread before any other thread starts, so that every thread inherits
// the mask and none of these signals kills the process; waitForTerminationSignal then waits for
// one of them and returns its number.
void blockTerminationSignals();
int waitForTerminationSignal();
