#include "sys/free_memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vortlin::sys {

void returnFreeMemory() noexcept {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace vortlin::sys
