// Idle gateway connections that wait for their gateway without a thread of
// their own. A tunnel whose connection has nothing in flight gives its
// thread back and parks the connection here; one thread waits for all the
// parked connections at once and hands each back, to a thread of its own,
// as soon as it has something to read. So 1,000 idle tunnels cost one
// thread, not 1,000, and a busy tunnel still has a thread to itself.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "sys/socket_io.h"
#include "sys/socket_poll.h"
#include "sys/wakeup_signal.h"

namespace vortlin {

class ConnectionParking {
 public:
  // The process's parking, its thread started on the first call and never
  // ended; null when that thread cannot be started (callers then keep their
  // connections on their own threads). Thread-safe.
  static ConnectionParking* shared();

  // Calls `onReadable` once, on the parking thread, as soon as `s` is
  // readable, hung up or failed (a connection closed by a stop is all of
  // these). `onReadable` must return at once: it hands the connection to
  // another thread. Thread-safe.
  // REQUIRES: `s` stays open until `onReadable` has been called.
  void park(sys::SocketHandle s, std::function<void()> onReadable);

  // How many connections are parked now (for tests and the curious).
  std::size_t parked();

  ConnectionParking(const ConnectionParking&) = delete;
  ConnectionParking& operator=(const ConnectionParking&) = delete;

 private:
  explicit ConnectionParking(sys::WakeupSignal wakeup) : wakeup_(std::move(wakeup)) {}
  // The parking thread's loop; never returns.
  void run();

  struct Parked {
    sys::SocketHandle socket;
    std::function<void()> onReadable;
  };
  std::mutex mu_;
  // Only park() adds and only the parking thread removes, so the entries a
  // wait was started with keep their places while it waits.
  std::vector<Parked> parked_;  // guarded by mu_
  sys::WakeupSignal wakeup_;
  sys::SocketPollSet pollSet_;  // the parking thread's
};

}  // namespace vortlin
