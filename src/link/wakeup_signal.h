// A descriptor that an event loop polls beside its sockets so that another
// thread can wake it: a non-blocking pipe on POSIX, a connected loopback TCP
// pair on Windows (where poll only takes sockets).
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace vortlin {

class WakeupSignal {
 public:
  static Result<WakeupSignal> open();
  WakeupSignal(WakeupSignal&& other) noexcept;
  WakeupSignal& operator=(WakeupSignal&&) = delete;
  ~WakeupSignal();

  // Makes the descriptor readable. Thread-safe; never blocks (a full pipe
  // already wakes the loop).
  void signal() noexcept;
  // Reads away every pending signal. Loop thread only.
  void drain() noexcept;
  // The descriptor to poll for readability.
  curl_socket_t pollable() const noexcept { return read_; }

 private:
  WakeupSignal(curl_socket_t read, curl_socket_t write) : read_(read), write_(write) {}
  curl_socket_t read_;
  curl_socket_t write_;
};

}  // namespace vortlin
