/*
 * Wakes a polling thread through a non-blocking pipe: a byte written at one end keeps the other
 * readable until it is drained.
 */
#include "sys/wakeup_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace vortlin::sys {

Result<WakeupSignal> WakeupSignal::open() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  return WakeupSignal(fds[0], fds[1]);
}

WakeupSignal::~WakeupSignal() {
  // A moved-from object holds kInvalidSocket twice and closes nothing.
  if (read_ != kInvalidSocket) ::close(read_);
  if (write_ != kInvalidSocket) ::close(write_);
}

void WakeupSignal::signal() noexcept {
  const char byte = 1;
  [[maybe_unused]] const auto ignored = ::write(write_, &byte, 1);
}

void WakeupSignal::drain() noexcept {
  char buffer[256];
  // Ends when the empty pipe makes read fail, which relies on O_NONBLOCK.
  while (::read(read_, buffer, sizeof buffer) > 0) {
  }
}

}  // namespace vortlin::sys
