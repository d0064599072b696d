// Waiting for several sockets at once: poll() on POSIX, WSAPoll() on Windows.
// One set belongs to one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "sys/socket_handle.h"

namespace vortlin::sys {

class SocketPollSet {
 public:
  SocketPollSet();
  ~SocketPollSet();
  SocketPollSet(const SocketPollSet&) = delete;
  SocketPollSet& operator=(const SocketPollSet&) = delete;

  void clear() noexcept;
  // Watches `s` for reading and/or writing; entries keep the order of adding.
  void add(SocketHandle s, bool read, bool write);

  // Waits until an entry is ready or `timeout` has passed. Returns how many
  // entries are ready: 0 when none, negative when the wait failed.
  int wait(std::chrono::milliseconds timeout);

  struct Readiness {
    bool any = false;       // anything at all was reported
    bool readable = false;  // data, or the peer hung up
    bool writable = false;
    bool failed = false;  // an error, or not a valid socket
  };
  // What the last wait() found for entry `i`.
  std::size_t size() const noexcept;
  SocketHandle socket(std::size_t i) const noexcept;
  Readiness readiness(std::size_t i) const noexcept;

 private:
  struct Entries;  // the system's poll records
  std::unique_ptr<Entries> entries_;
};

}  // namespace vortlin::sys
