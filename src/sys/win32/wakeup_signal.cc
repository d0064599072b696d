#include "sys/wakeup_signal.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

namespace vortlin::sys {

namespace {

std::string lastSocketError(const char* op) {
  return std::string(op) + ": winsock error #" + std::to_string(::WSAGetLastError());
}

}  // namespace

Result<WakeupSignal> WakeupSignal::open() {
  // Winsock is started by libcurl's global initialisation, which runs first.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return fail(lastSocketError("wake-up socket"));
  // The port stays 0, so bind picks a free one; getsockname then writes it into addr for the
  // connect.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
  // One thread can make both ends because the listen backlog completes the connect before accept
  // is called.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0 ||
      (writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
      ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (reader = ::accept(listener, nullptr, nullptr)) == INVALID_SOCKET) {
    // Read before the closesocket calls, which may replace the error code.
    const std::string error = lastSocketError("wake-up socket pair");
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    ::closesocket(listener);
    return fail(error);
  }
  ::closesocket(listener);
  u_long nonBlocking = 1;
  ::ioctlsocket(reader, FIONBIO, &nonBlocking);
  ::ioctlsocket(writer, FIONBIO, &nonBlocking);
  return WakeupSignal(reader, writer);
}

WakeupSignal::~WakeupSignal() {
  if (read_ != kInvalidSocket) ::closesocket(read_);
  if (write_ != kInvalidSocket) ::closesocket(write_);
}

// When the send buffer is full the byte is dropped without harm: unread bytes already keep the
// other end readable.
void WakeupSignal::signal() noexcept {
  const char byte = 1;
  ::send(write_, &byte, 1, 0);
}

void WakeupSignal::drain() noexcept {
  char buffer[256];
  // Takes all pending bytes, so many signals end as one wake-up. The non-blocking socket ends the
  // loop once it is empty.
  while (::recv(read_, buffer, sizeof buffer, 0) > 0) {
  }
}

}  // namespace vortlin::sys
