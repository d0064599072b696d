// WSAPoll() for sys/socket_poll.cc: Winsock's pollfd and POLL* flags, which
// take sockets only.
#pragma once

#include <winsock2.h>

#include <cstddef>

namespace vortlin::sys {

inline int nativePoll(pollfd* fds, std::size_t count, int timeoutMs) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), static_cast<INT>(timeoutMs));
}

}  // namespace vortlin::sys
