// poll() for sys/socket_poll.cc.
#pragma once

#include <poll.h>

#include <cstddef>

namespace vortlin::sys {

inline int nativePoll(pollfd* fds, std::size_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

}  // namespace vortlin::sys
