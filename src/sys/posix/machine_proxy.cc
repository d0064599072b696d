#include "sys/machine_proxy.h"

namespace vortlin::sys {

// Linux has no machine-wide proxy setting that services read; the
// environment (the unit's Environment= lines) is where it is given.
std::optional<MachineProxySetting> machineProxySetting() { return std::nullopt; }

}  // namespace vortlin::sys
