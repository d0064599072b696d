#include "sys/socket_io.h"

#include <winsock2.h>
#include <mstcpip.h>

#include <type_traits>

namespace vortlin::sys {

static_assert(std::is_same_v<SocketHandle, SOCKET> && kInvalidSocket == INVALID_SOCKET);

void setKeepAliveTiming(SocketHandle s) noexcept {
  tcp_keepalive timing{1, 30'000, 15'000};  // on, idle ms, interval ms (the probe count is the system's)
  DWORD returned = 0;
  ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &timing, sizeof timing, nullptr, 0, &returned, nullptr, nullptr);
}

void tuneTCP(SocketHandle s) noexcept {
  // TCP_NODELAY sends small writes without waiting for earlier ones to be acknowledged. Results
  // are ignored: a socket that refuses an option keeps its defaults.
  const BOOL on = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, reinterpret_cast<const char*>(&on), sizeof on);
  setKeepAliveTiming(s);
}

// Winsock sockets stay with their I/O thread: the calls below are not made.
bool directSocketIO() noexcept { return false; }

DirectIoResult receiveSome(SocketHandle, char*, std::size_t, const std::atomic<bool>&) noexcept {
  return {.error = WSAEOPNOTSUPP};
}

DirectIoResult sendAll(SocketHandle, std::span<const std::string_view>, const std::atomic<bool>&) noexcept {
  return {.error = WSAEOPNOTSUPP};
}

DirectIoResult receiveOnce(SocketHandle, char*, std::size_t) noexcept { return {.error = WSAEOPNOTSUPP}; }

DirectIoResult sendOnce(SocketHandle, const char*, std::size_t) noexcept { return {.error = WSAEOPNOTSUPP}; }

DirectIoResult sendOnce(SocketHandle, std::span<const std::string_view>) noexcept { return {.error = WSAEOPNOTSUPP}; }

// Answers ready at once; neither the socket nor the timeout is looked at.
bool waitUntilReady(SocketHandle, bool, bool, std::chrono::milliseconds) noexcept { return true; }

// Ends both directions but keeps the handle, so closeSocket must still follow.
void shutdownBoth(SocketHandle s) noexcept { ::shutdown(s, SD_BOTH); }

}  // namespace vortlin::sys
