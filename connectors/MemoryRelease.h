#pragma once

#include <cstddef>

// Gives the memory that a large request used back to the system. The allocator keeps what a
// thread frees for later allocations: after a large reply a worker would hold the reply's worth
// for good, and every worker that ever served one its own. The service allocates with jemalloc
// (the build's TAVO_JEMALLOC, off under the sanitizers): pages that went unused for a second go
// back to the system, returned by jemalloc's background thread, so that requests in quick
// succession reuse them and an idle worker holds none; a release flushes the thread's cache
// (whose blocks would never decay) and returns every arena's pages that are due. With glibc's
// malloc, malloc_trim returns the free pages of every arena. Either takes each arena's lock in
// turn, so it is kept for requests whose size makes it worth that: the bytes of the body actually
// read and of the reply actually sent, never the size a header claims.
class MemoryRelease
{
public:
    // Replies and bodies below this leave the memory alone.
    static constexpr std::size_t threshold = std::size_t(4) << 20;
    // A request that read this many bytes of documents from MongoDB held several times as much
    // in the documents and items it built, also when its reply was small.
    static constexpr std::size_t readThreshold = threshold / 8;

    // Starts the count of body bytes read for the calling thread's next request.
    static void startRequest();
    // Counts bytes of the calling thread's request body as they are read from the client.
    static void bodyRead(std::size_t bytes);
    // Gives the free memory back when sentBytes (the size of the reply just sent) or the body
    // bytes read for the calling thread's request reach the threshold; after the handler let
    // go of both.
    static void afterRequestOf(std::size_t sentBytes);
    // Gives the free memory back now: after work that held a whole study, such as an import.
    static void now();
    // How often the memory was given back since the process started.
    static std::size_t releases();
    // Once at start, after the process detached and before the workers run. With jemalloc,
    // starts its background thread. With glibc's malloc, fixes its thresholds: blocks of
    // mmapThreshold and more are mapped on their own and unmapped when freed, and an arena whose
    // free end reaches trimThreshold gives it back at once. Left to themselves the thresholds grow
    // with the largest block freed (up to 32 MiB, twice that for the trim), so that after one large
    // reply every worker's arena kept that much at its free end, which malloc_trim gives back
    // for the main arena only (of the others it returns the free pages inside).
    static void configure();
    static constexpr std::size_t mmapThreshold = std::size_t(256) << 10;
    static constexpr std::size_t trimThreshold = std::size_t(512) << 10;

    // One request on the thread that made it: when it ends, gives the free memory back if the
    // request read readThreshold bytes from MongoDB or more and nothing gave it back since.
    // Made first in a handler, so that it ends after everything the handler built.
    class RequestScope
    {
    public:
        RequestScope();
        ~RequestScope();

        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

    private:
        std::size_t bytesReadBefore_;
        std::size_t releasesBefore_;
    };
};
