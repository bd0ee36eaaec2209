#include "connectors/MemoryRelease.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void MemoryRelease::afterRequestOf(std::size_t bytes)
{
    if (bytes >= threshold)
        now();
}

void MemoryRelease::now()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}
