// POSIX side of platform::raiseDescriptorLimit.
#include <sys/resource.h>

#include "host/platform.h"

namespace vortlin::platform {

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  // An unlimited hard limit cannot be the soft one on Linux (the kernel caps
  // descriptors at fs.nr_open); the soft limit then stays as it is.
  if (limit.rlim_max == RLIM_INFINITY) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace vortlin::platform
