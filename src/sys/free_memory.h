// Giving freed memory back to the system.
#pragma once

namespace vortlin::sys {

// Hands the allocator's free pages back to the system, where it keeps them
// otherwise (glibc after a burst of large blocks). Nothing elsewhere.
// Costs a walk over the heap: call it when idle, not per request.
void returnFreeMemory() noexcept;

}  // namespace vortlin::sys
