#include "connectors/MemoryRelease.h"

#include <algorithm>
#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "mongo/ClientLease.h"

namespace
{
// A worker thread serves one request at a time.
thread_local std::size_t bodyBytesRead = 0;
std::atomic<std::size_t> releaseCount{0};
// The releases this thread made, so that a scope does not release again what a handler gave
// back already.
thread_local std::size_t threadReleases = 0;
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
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::size_t MemoryRelease::releases()
{
    return releaseCount;
}

void MemoryRelease::configure()
{
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThreshold));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThreshold));
#endif
}

MemoryRelease::RequestScope::RequestScope()
    : bytesReadBefore_(Mongo::ClientLease::bytesReadOnThisThread()), releasesBefore_(threadReleases)
{
}

MemoryRelease::RequestScope::~RequestScope()
{
    const std::size_t read = Mongo::ClientLease::bytesReadOnThisThread() - bytesReadBefore_;
    if (read >= readThreshold && threadReleases == releasesBefore_)
        now();
}
