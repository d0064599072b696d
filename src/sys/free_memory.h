// Giving freed memory back to the system, or keeping it for reuse.
#pragma once

namespace vortlin::sys {

// Hands the allocator's free pages back to the system, where it keeps them
// otherwise (glibc after a burst of large blocks). Nothing elsewhere.
// Costs a walk over the heap: call it when idle, not per request.
void returnFreeMemory() noexcept;

// For a process whose requests each allocate and free blocks of their
// body's size, on many threads: keeps freed memory for the next request
// instead of handing it back after every large free (glibc does that at the
// top of a thread's arena beyond 128 KiB until a block above 128 KiB has
// been freed, and the next request then faults every page in again). Blocks
// up to 16 MiB come from the arenas and up to 32 MiB freed stays in each.
// Nothing elsewhere. Call once at start.
void keepFreedMemoryForReuse() noexcept;

}  // namespace vortlin::sys
