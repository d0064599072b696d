/*
 * Collects sockets as poll records and waits for them in one call. Callers add the sockets, call
 * wait(), then ask for each entry's readiness by index. The system writes its findings into the
 * same records, so they last until the next wait() or clear().
 */
#include "sys/socket_poll.h"

#include "native_poll.h"  // the platform folder's, found through the sys target's include path

#include <vector>

namespace vortlin::sys {

struct SocketPollSet::Entries {
  std::vector<pollfd> fds;
};

SocketPollSet::SocketPollSet() : entries_(std::make_unique<Entries>()) {}
SocketPollSet::~SocketPollSet() = default;

void SocketPollSet::clear() noexcept { entries_->fds.clear(); }

void SocketPollSet::add(SocketHandle s, bool read, bool write) {
  short events = 0;
  if (read) events |= POLLIN;
  if (write) events |= POLLOUT;
  entries_->fds.push_back({s, events, 0});
}

// A negative timeout waits without limit, and 0 only looks.
int SocketPollSet::wait(std::chrono::milliseconds timeout) {
  return nativePoll(entries_->fds.data(), entries_->fds.size(), static_cast<int>(timeout.count()));
}

std::size_t SocketPollSet::size() const noexcept { return entries_->fds.size(); }

// `i` must be below size(); it is not checked.
SocketHandle SocketPollSet::socket(std::size_t i) const noexcept { return entries_->fds[i].fd; }

SocketPollSet::Readiness SocketPollSet::readiness(std::size_t i) const noexcept {
  // Errors and hang-ups are reported even for entries that did not ask for them. A hang-up counts
  // as readable, so the caller's next read meets the end of the stream.
  const short revents = entries_->fds[i].revents;
  return {.any = revents != 0,
          .readable = (revents & (POLLIN | POLLHUP)) != 0,
          .writable = (revents & POLLOUT) != 0,
          .failed = (revents & (POLLERR | POLLNVAL)) != 0};
}

}  // namespace vortlin::sys
