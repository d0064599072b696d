// TCP sockets below Boost.Asio: keep-alive timing, and direct reads and
// writes made by the calling thread where the system allows them (plain TCP
// here, and the encrypted bytes of TLS in link/tls_socket.h).
//
// POSIX: a socket is read and written by whichever thread asks, with
// non-blocking calls that wait in poll(), so that no read or write is handed
// to another thread. shutdownBoth() wakes every waiting call; the descriptor
// itself stays open (its owner closes it), so it is never reused under a
// caller.
// Windows: directSocketIO() is false; every socket operation stays on the
// owner's I/O thread and the direct calls below are never made.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "sys/socket_handle.h"

namespace vortlin::sys {

// TCP keep-alive on `s`: first probe after 30 s idle, then every 15 s, 9
// probes. Where the system does not let a value be set, its own applies
// (Windows sets no probe count). Failures are ignored.
void setKeepAliveTiming(SocketHandle s) noexcept;

// No delay (a frame is written in pieces: none is held back) and keep-alive
// with the timing above. Failures are ignored.
void tuneTCP(SocketHandle s) noexcept;

// Whether plain sockets may be read and written with the calls below.
bool directSocketIO() noexcept;

// What a direct call achieved.
struct DirectIoResult {
  std::size_t bytes = 0;    // bytes read or sent; read: 0 with nothing else set: the peer ended the stream
  bool closed = false;      // `closed` was found set: the owner's close() stopped the call
  bool wouldBlock = false;  // receiveOnce/sendOnce: nothing could be done without waiting
  int error = 0;            // the system's error number (std::system_category), 0 if none
};

// Reads up to `n` bytes from `s`, waiting until some are there. `closed` is
// checked before every attempt and after a failure or an end of stream.
// REQUIRES: directSocketIO(); one reader at a time.
DirectIoResult receiveSome(SocketHandle s, char* dst, std::size_t n, const std::atomic<bool>& closed) noexcept;

// Sends every piece in order (gathered system calls; of several pieces the
// empty ones are skipped), waiting while the socket's buffer is full. `closed` is checked
// before every attempt. `bytes` is not set.
// REQUIRES: directSocketIO(); one writer at a time.
DirectIoResult sendAll(SocketHandle s, std::span<const std::string_view> pieces,
                       const std::atomic<bool>& closed) noexcept;

// One attempt that never waits: receives up to `n` bytes, or sends some of
// `n`. REQUIRES: directSocketIO().
DirectIoResult receiveOnce(SocketHandle s, char* dst, std::size_t n) noexcept;
DirectIoResult sendOnce(SocketHandle s, const char* data, std::size_t n) noexcept;
// Sends what the socket takes now of the pieces, in order, in one gathered
// system call (of the first 1,024 pieces at most); `bytes` counts it.
DirectIoResult sendOnce(SocketHandle s, std::span<const std::string_view> pieces) noexcept;

// Waits until `s` is readable (data, end of stream, an error) if `read`, or
// writable if `write`, or shut down (see shutdownBoth); `timeout` < 0 waits
// without limit. Returns false when the time ran out first.
// REQUIRES: directSocketIO().
bool waitUntilReady(SocketHandle s, bool read, bool write, std::chrono::milliseconds timeout) noexcept;

// Shuts both directions down, which wakes the calls above waiting on `s`.
void shutdownBoth(SocketHandle s) noexcept;

}  // namespace vortlin::sys
