#pragma once

#include <cstddef>

// What the server tells of each request to whatever gives memory back after large requests:
// a request starts on a worker thread, and bytes of its body are read from the client. The
// server knows nothing of how memory is given back; the application installs the hooks once at
// start, before the server runs (the service installs MemoryRelease's). Without hooks the
// server tells nobody.
class RequestMemory
{
public:
    struct Hooks
    {
        // A request starts on the calling thread.
        void (*startRequest)() = nullptr;
        // bytes of the calling thread's request body were read from the client.
        void (*bodyRead)(std::size_t bytes) = nullptr;
    };

    static void install(const Hooks& hooks);

    // Called by the server.
    static void startRequest();
    static void bodyRead(std::size_t bytes);
};
