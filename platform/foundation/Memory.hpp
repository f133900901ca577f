#pragma once

// Giving freed heap memory back to the system. The allocator keeps what a large answer took
// (many small blocks across the threads' arenas) for reuse, so a peak would stay for good.

#include <cstddef>

namespace ltv {

// After freeing at least this much at once, releasing is worth its cost.
constexpr std::size_t worthReleasingBytes = 1024 * 1024;

void releaseFreedMemory();

}  // namespace ltv
