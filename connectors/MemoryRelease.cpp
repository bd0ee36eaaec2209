#include "connectors/MemoryRelease.h"

#include <algorithm>
#include <atomic>

#if defined(TAVO_WITH_JEMALLOC)
#include <jemalloc/jemalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include <Poco/Format.h>
#include <Poco/Logger.h>

#include <string>

#include "mongo/PooledClient.h"

#if defined(TAVO_WITH_JEMALLOC)
// Read by jemalloc when it starts: pages that went unused for a second go back to the system
// (MADV_DONTNEED, at once out of the resident memory). The background thread that configure
// starts returns them without waiting for a thread to allocate, so that a worker gone idle
// gives them back by itself, and requests in quick succession (an import, a read of what it
// stored, a sync) reuse them instead of faulting fresh ones in.
extern "C" const char* malloc_conf;
const char* malloc_conf = "dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

namespace
{
// A worker thread serves one request at a time.
thread_local std::size_t bodyBytesRead = 0;
std::atomic<std::size_t> releaseCount{0};
// The releases this thread made, so that a scope does not release again what a handler gave
// back already.
thread_local std::size_t threadReleases = 0;

#if defined(TAVO_WITH_JEMALLOC)
void giveBack()
{
    // Every arena's pages that went unused for their decay time go back to the system now; the
    // background thread returns the younger ones once they have been unused that long.
    static const std::string decayAllArenas =
        "arena." + std::to_string(MALLCTL_ARENAS_ALL) + ".decay";
    // The calling thread's cache holds blocks of the request it served: back to their arenas
    // first, so that their pages can go too.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    if (const int failed = mallctl(decayAllArenas.c_str(), nullptr, nullptr, nullptr, 0))
        Poco::Logger::get("MemoryRelease")
            .warning(Poco::format("jemalloc did not purge its arenas (error %d)", failed));
}
#else
void giveBack()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
#endif
}  // namespace

void MemoryRelease::startRequest()
{
    bodyBytesRead = 0;
}

void MemoryRelease::bodyRead(std::size_t bytes)
{
    bodyBytesRead += bytes;
}

void MemoryRelease::afterRequestOf(std::size_t sentBytes)
{
    const std::size_t largest = std::max(sentBytes, bodyBytesRead);
    bodyBytesRead = 0;
    if (largest >= threshold)
        now();
}

void MemoryRelease::now()
{
    ++releaseCount;
    ++threadReleases;
    giveBack();
}

std::size_t MemoryRelease::releases()
{
    return releaseCount;
}

void MemoryRelease::configure()
{
#if defined(TAVO_WITH_JEMALLOC)
    // Started here, once the process detached: a forked child runs without the parent's
    // background threads.
    bool enable = true;
    if (const int failed = mallctl("background_thread", nullptr, nullptr, &enable, sizeof enable))
        Poco::Logger::get("MemoryRelease")
            .warning(Poco::format("jemalloc did not start its background thread (error %d): "
                                  "unused memory goes back only while the service allocates",
                                  failed));
#elif defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold));
#endif
}

MemoryRelease::RequestScope::RequestScope()
    : bytesReadBefore_(Mongo::PooledClient::bytesReadOnThisThread()),
      releasesBefore_(threadReleases)
{
}

MemoryRelease::RequestScope::~RequestScope()
{
    const std::size_t read = Mongo::PooledClient::bytesReadOnThisThread() - bytesReadBefore_;
    if (read >= readThreshold && threadReleases == releasesBefore_)
        now();
}
