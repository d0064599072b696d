// Waiting without a thread. Tunnels spend most of their lives waiting: an
// idle connection for its gateway, a tunnel manager for the end of the pause
// before its next connection run. Each would hold a thread of its own for
// that; parked here instead, they all share one, which waits for every
// parked connection and every pause at once and hands each back as soon as
// it is due. So 1,000 idle tunnels cost one thread, not 1,000, and a busy
// tunnel still has a thread to itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "sys/socket_io.h"
#include "sys/socket_poll.h"
#include "sys/wakeup_signal.h"

namespace vortlin {

class Parking {
 public:
  // The process's parking, its thread started on the first call and never
  // ended; null when that thread cannot be started (callers then wait on
  // their own threads). Thread-safe.
  static Parking* shared();

  // Calls `onReadable` once, on the parking thread, as soon as `s` is
  // readable, hung up or failed (a connection closed by a stop is all of
  // these). `onReadable` must return at once: it hands the connection to
  // another thread. Thread-safe.
  // REQUIRES: `s` stays open until `onReadable` has been called.
  void parkConnection(sys::SocketHandle s, std::function<void()> onReadable);

  // Calls `then` once, on the parking thread, when `due` has come, or at
  // once when a stop is requested on `stop` first (`stopped` tells which).
  // `then` must return at once. Thread-safe.
  void parkUntil(std::chrono::steady_clock::time_point due, std::stop_token stop,
                 std::function<void(bool stopped)> then);

  // How many connections / pauses are parked now (for tests and the curious).
  std::size_t connections();
  std::size_t pauses();

  Parking(const Parking&) = delete;
  Parking& operator=(const Parking&) = delete;

 private:
  explicit Parking(sys::WakeupSignal wakeup) : wakeup_(std::move(wakeup)) {}
  // The parking thread's loop; never returns.
  void run();

  struct Connection {
    sys::SocketHandle socket;
    std::function<void()> onReadable;
  };
  // A stop only wakes the parking thread, which then finds it requested: the
  // callback takes no lock, so destroying it never waits on one.
  struct Wake {
    Parking* parking;
    void operator()() const noexcept { parking->wakeup_.signal(); }
  };
  struct Pause {
    std::chrono::steady_clock::time_point due;
    std::stop_token stop;
    std::function<void(bool)> then;
    std::unique_ptr<std::stop_callback<Wake>> onStop;
  };

  std::mutex mu_;
  // Only parkConnection() adds and only the parking thread removes, so the
  // entries a wait was started with keep their places while it waits.
  std::vector<Connection> connections_;  // guarded by mu_
  std::vector<Pause> pauses_;            // guarded by mu_
  sys::WakeupSignal wakeup_;
  sys::SocketPollSet pollSet_;  // the parking thread's
};

}  // namespace vortlin
