/*
 * Builds the two-ended channel behind a wake-up: signal() puts one byte into the write end, the
 * loop sees the read end become readable, and drain() empties it so the next poll can wait again.
 * Windows joins two loopback TCP sockets, other systems use a pipe. The object owns both ends.
 */
#include "link/wakeup_signal.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <string>

namespace vortlin {

#ifdef _WIN32
namespace {

std::string lastSocketError(const char* op) { return std::string(op) + ": winsock error #" + std::to_string(::WSAGetLastError()); }

}  // namespace

Result<WakeupSignal> WakeupSignal::open() {
  // Winsock is started by libcurl's global initialisation, which runs first.
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return fail(lastSocketError("wake-up socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  SOCKET writer = INVALID_SOCKET, reader = INVALID_SOCKET;
  // The port in addr is 0, so bind picks a free one and getsockname stores it in addr for connect.
  // The listen backlog lets connect complete before accept is called, so one thread can do both.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0 ||
      (writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) == INVALID_SOCKET ||
      ::connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (reader = ::accept(listener, nullptr, nullptr)) == INVALID_SOCKET) {
    // Read before the cleanup, because closesocket can overwrite the last error.
    const std::string error = lastSocketError("wake-up socket pair");
    if (writer != INVALID_SOCKET) ::closesocket(writer);
    ::closesocket(listener);
    return fail(error);
  }
  ::closesocket(listener);
  // Set only now, since connect and accept above rely on blocking.
  u_long nonBlocking = 1;
  ::ioctlsocket(reader, FIONBIO, &nonBlocking);
  ::ioctlsocket(writer, FIONBIO, &nonBlocking);
  return WakeupSignal(reader, writer);
}

WakeupSignal::~WakeupSignal() {
  if (read_ != CURL_SOCKET_BAD) ::closesocket(read_);
  if (write_ != CURL_SOCKET_BAD) ::closesocket(write_);
}

void WakeupSignal::signal() noexcept {
  const char byte = 1;
  ::send(write_, &byte, 1, 0);
}

void WakeupSignal::drain() noexcept {
  char buffer[256];
  while (::recv(read_, buffer, sizeof buffer, 0) > 0) {
  }
}
#else
Result<WakeupSignal> WakeupSignal::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return WakeupSignal(fds[0], fds[1]);
}

WakeupSignal::~WakeupSignal() {
  if (read_ != CURL_SOCKET_BAD) ::close(read_);
  if (write_ != CURL_SOCKET_BAD) ::close(write_);
}

void WakeupSignal::signal() noexcept {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(write_, &byte, 1);
}

void WakeupSignal::drain() noexcept {
  char buffer[256];
  // With 300 bytes pending the reads return 256, 44, then -1 because the pipe is non-blocking,
  // which ends the loop.
  while (::read(read_, buffer, sizeof buffer) > 0) {
  }
}
#endif

// The source's ends are marked empty so that its destructor doesn't close descriptors now owned
// here.
WakeupSignal::WakeupSignal(WakeupSignal&& other) noexcept : read_(other.read_), write_(other.write_) {
  other.read_ = CURL_SOCKET_BAD;
  other.write_ = CURL_SOCKET_BAD;
}

}  // namespace vortlin
