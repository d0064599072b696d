#include "sys/free_memory.h"

// Any C library header says whether the library is glibc; without one
// __GLIBC__ is never defined here and both functions do nothing.
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vortlin::sys {

void returnFreeMemory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

void keepFreedMemoryForReuse(std::size_t largestKeptBlock, std::size_t keptPerArena) noexcept {
#ifdef __GLIBC__
  // Either setting ends glibc's own adjustment of both, so both are set.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(largestKeptBlock));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(keptPerArena));
#else
  (void)largestKeptBlock;
  (void)keptPerArena;
#endif
}

}  // namespace vortlin::sys
