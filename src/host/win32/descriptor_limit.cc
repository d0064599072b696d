// Windows side of platform::raiseDescriptorLimit: sockets and handles have no
// per-process soft limit to raise.
#include "host/platform.h"

namespace vortlin::platform {

void raiseDescriptorLimit() {}

}  // namespace vortlin::platform
