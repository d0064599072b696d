// Giving freed memory back to the system, or keeping it for reuse.
#pragma once

#include <cstddef>

namespace vortlin::sys {

// Hands the allocator's free pages back to the system, where it keeps them
// otherwise (glibc after a burst of large blocks). Nothing elsewhere.
// Costs a walk over the heap: call it when idle, not per request.
void returnFreeMemory() noexcept;

// For a process whose requests each allocate and free blocks, on many
// threads: keeps freed memory for the next requests instead of handing it
// back to the system after every burst (glibc does that at the top of a
// thread's arena beyond 128 KiB, and the next request then faults every page
// in again). Blocks up to `largestKeptBlock` bytes come from the arenas, and
// up to `keptPerArena` freed bytes stay at the top of each. Larger blocks are
// mapped and unmapped whole, so that they never split the heap: a large block
// freed among small ones would stay resident while the next large one is
// made beside it. Nothing elsewhere. Call once at start.
void keepFreedMemoryForReuse(std::size_t largestKeptBlock, std::size_t keptPerArena) noexcept;

}  // namespace vortlin::sys
