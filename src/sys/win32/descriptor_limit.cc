#include "sys/descriptor_limit.h"

namespace vortlin::sys {

// Sockets and handles have no per-process soft limit: nothing to raise or share.
void raiseDescriptorLimit() noexcept {}

std::optional<long> descriptorLimit() noexcept { return std::nullopt; }

}  // namespace vortlin::sys
