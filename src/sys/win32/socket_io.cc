#include "sys/socket_io.h"

#include <winsock2.h>
#include <mstcpip.h>

namespace vortlin::sys {

void setKeepAliveTiming(SocketHandle s) noexcept {
  tcp_keepalive timing{1, 30'000, 15'000};  // on, idle ms, interval ms (the probe count is the system's)
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0, &returned, nullptr, nullptr);
}

// Winsock sockets stay with their I/O thread: the calls below are not made.
bool directSocketIO() noexcept { return false; }

DirectIoResult receiveSome(SocketHandle, char*, std::size_t, const std::atomic<bool>&) noexcept {
  return {.error = WSAEOPNOTSUPP};
}

DirectIoResult sendAll(SocketHandle, std::span<const std::string_view>, const std::atomic<bool>&) noexcept {
  return {.error = WSAEOPNOTSUPP};
}

void shutdownBoth(SocketHandle s) noexcept { ::shutdown(s, SD_BOTH); }

}  // namespace vortlin::sys
