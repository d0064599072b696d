#include "sys/free_memory.h"

namespace vortlin::sys {

void returnFreeMemory() noexcept {}  // the Windows heap decommits free pages itself

void keepFreedMemoryForReuse(std::size_t, std::size_t) noexcept {}

}  // namespace vortlin::sys
