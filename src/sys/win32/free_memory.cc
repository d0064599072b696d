#include "sys/free_memory.h"

namespace vortlin::sys {

void returnFreeMemory() noexcept {}  // the Windows heap decommits free pages itself

void keepFreedMemoryForReuse() noexcept {}

}  // namespace vortlin::sys
