#include "connectors/MemoryRelease.h"

#include <algorithm>
#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{
// A worker thread serves one request at a time.
thread_local std::size_t bodyBytesRead = 0;
std::atomic<std::size_t> releaseCount{0};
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
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

std::size_t MemoryRelease::releases()
{
    return releaseCount;
}
