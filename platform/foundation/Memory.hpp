#pragma once

// Giving freed heap memory back to the system. The allocator keeps what a large answer took
// (many small blocks across the threads' arenas) for reuse, so a peak would stay for good.

#include <chrono>
#include <cstddef>

namespace ltv {

// After freeing at least this much at once, releasing is worth its cost.
constexpr std::size_t worthReleasingBytes = 1024 * 1024;

// How long after the last request the memory goes back. Releasing at once would make a run of
// large answers fault every page in again for each one.
constexpr std::chrono::milliseconds releaseDelay{500};

// Gives freed memory back once no request has come for `releaseDelay`; returns at once.
void releaseFreedMemorySoon();

// Set once at the start of the process: freed memory stays with it for reuse, whatever the size
// of the block, until releaseFreedMemorySoon gives it back (the bridge and the HTTP client ask for
// that after large messages). Otherwise the allocator hands the top of the heap back at a free,
// and work that makes large buffers again and again (an upload of a thousand sessions) faults
// every page in anew each time.
void keepFreedMemoryForReuse();

}  // namespace ltv
