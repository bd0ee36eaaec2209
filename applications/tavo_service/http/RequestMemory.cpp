/*
 * Passes request events on to the hooks held in two process-wide atomics; a null hook makes the
 * call do nothing.
 */
#include "http/RequestMemory.h"

#include <atomic>

namespace
{

std::atomic<void (*)()> startHook{nullptr};
std::atomic<void (*)(std::size_t)> bodyHook{nullptr};

}  // namespace

void RequestMemory::install(const Hooks& hooks)
{
    startHook = hooks.startRequest;
    bodyHook = hooks.bodyRead;
}

void RequestMemory::startRequest()
{
    // One load, so that the pointer tested is the pointer called.
    if (auto* hook = startHook.load(std::memory_order_relaxed))
        hook();
}

void RequestMemory::bodyRead(std::size_t bytes)
{
    if (auto* hook = bodyHook.load(std::memory_order_relaxed))
        hook(bytes);
}
