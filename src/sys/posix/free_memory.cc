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

void keepFreedMemoryForReuse() noexcept {
#ifdef __GLIBC__
  // The values glibc's own adjustment would reach after a 16 MiB block.
  mallopt(M_MMAP_THRESHOLD, 16 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 32 * 1024 * 1024);
#endif
}

}  // namespace vortlin::sys
