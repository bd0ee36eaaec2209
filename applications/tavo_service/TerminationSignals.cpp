/*
 * Blocks four signals in the calling thread and later takes one of them synchronously with
 * sigwait, without any signal handler. Both functions build the same set, since a signal must be
 * blocked for sigwait to collect it reliably.
 */
#include "TerminationSignals.h"

#include <Poco/Exception.h>
#include <pthread.h>
#include <signal.h>

namespace
{
sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        sigaddset(&set, signal);
    return set;
}
}  // namespace

void blockTerminationSignals()
{
    const sigset_t set = terminationSignals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0)
        throw Poco::SystemException("cannot block the termination signals");
}

int waitForTerminationSignal()
{
    const sigset_t set = terminationSignals();
    int signal = 0;
    while (sigwait(&set, &signal) != 0)
    {
    }
    return signal;
}
