#pragma once

#include <cstddef>

// Gives the memory that a large request used back to the system. glibc keeps what a thread
// frees in that thread's malloc arena for the thread's next allocations, and returns only the
// free end of an arena by itself: after a large reply a worker would hold the reply's worth
// for good, and every worker that ever served one its own. malloc_trim returns the free pages
// of every arena. It takes each arena's lock in turn, so it is kept for requests whose size
// makes it worth that.
class MemoryRelease
{
public:
    // Replies and bodies below this leave the memory alone.
    static constexpr std::size_t threshold = std::size_t(4) << 20;

    // Gives the free memory back when bytes (the size of a reply or a request body just
    // handled, after the handler let go of it) reach the threshold.
    static void afterRequestOf(std::size_t bytes);
    // Gives the free memory back now: after work that held a whole study, such as an import.
    static void now();
};
