// A socket that an event loop polls beside its sockets so that another
// thread can wake it: a non-blocking pipe on POSIX, a connected loopback TCP
// pair on Windows (where poll only takes sockets).
#pragma once

#include "base/error.h"
#include "sys/socket_handle.h"

namespace vortlin::sys {

class WakeupSignal {
 public:
  // REQUIRES (Windows): Winsock started, as libcurl's global initialisation
  // and Boost.Asio do.
  static Result<WakeupSignal> open();
  WakeupSignal(WakeupSignal&& other) noexcept : read_(other.read_), write_(other.write_) {
    other.read_ = kInvalidSocket;
    other.write_ = kInvalidSocket;
  }
  WakeupSignal& operator=(WakeupSignal&&) = delete;
  ~WakeupSignal();

  // Makes the descriptor readable. Thread-safe; never blocks (a full pipe
  // already wakes the loop).
  void signal() noexcept;
  // Reads away every pending signal. Loop thread only.
  void drain() noexcept;
  // The descriptor to poll for readability.
  SocketHandle pollable() const noexcept { return read_; }

 private:
  WakeupSignal(SocketHandle read, SocketHandle write) : read_(read), write_(write) {}
  SocketHandle read_;
  SocketHandle write_;
};

}  // namespace vortlin::sys
