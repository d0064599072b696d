#include "sys/descriptor_limit.h"

#include <sys/resource.h>

namespace vortlin::sys {

void raiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  // An unlimited hard limit cannot be the soft one on Linux (the kernel caps
  // descriptors at fs.nr_open); the soft limit then stays as it is.
  if (limit.rlim_max == RLIM_INFINITY) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<long> descriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<long>(limit.rlim_cur);
}

}  // namespace vortlin::sys
