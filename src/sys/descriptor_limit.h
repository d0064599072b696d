// The number of descriptors (files and sockets) a process may hold open.
#pragma once

#include <optional>

namespace vortlin::sys {

// Lets the process open as many descriptors as the system allows it: the soft
// limit (often 1,024) is raised to the hard limit, as common runtimes do, so
// a burst of slow requests cannot starve the admin interface of sockets.
// Nothing happens where there is no such limit; a failure is ignored.
void raiseDescriptorLimit() noexcept;

// The current (soft) limit; nullopt when there is none (unlimited, or a
// system without a per-process limit, such as Windows).
std::optional<long> descriptorLimit() noexcept;

}  // namespace vortlin::sys
