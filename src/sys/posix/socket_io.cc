/*
 * Moves bytes on the calling thread. Every transfer passes MSG_DONTWAIT, so the system call
 * returns at once whatever the descriptor's own mode; receiveSome() and sendAll() then wait in
 * waitUntilReady() and try again, while the single attempts report wouldBlock. To stop a waiting
 * call, the owner must set `closed` before it calls shutdownBoth(): the shutdown ends the poll and
 * the next attempt sees the flag. In the other order, a woken call could still find the flag unset
 * and report an end of stream or an error.
 */
#include "sys/socket_io.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace vortlin::sys {

namespace {

// Negative, so the poll has no time limit: a waiting call ends through socket activity or
// shutdownBoth(), and setting `closed` alone does not wake it.
constexpr std::chrono::milliseconds kNoLimit(-1);

// Has to run straight after the failed call, while errno still belongs to it.
DirectIoResult failedAttempt() {
  const int err = errno;
  if (err == EAGAIN || err == EWOULDBLOCK) return {.wouldBlock = true};
  return {.error = err};
}

// Sends `count` pieces; `iov` is consumed as it goes.
DirectIoResult sendPieces(int fd, iovec* iov, int count, const std::atomic<bool>& closed) {
  while (count > 0) {
    if (closed) return {.closed = true};
    msghdr msg{};
    msg.msg_iov = iov;
    // The field's type differs between C libraries, hence the cast to whatever it is.
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; the SIGPIPE sent otherwise
    // would by default end the process.
    const ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        waitUntilReady(fd, false, true, kNoLimit);
        continue;
      }
      // The owner's shutdown makes a send fail too, so the flag decides whether this was a close
      // or a real error.
      if (closed) return {.closed = true};
      return {.error = err};
    }
    // A send can stop inside a piece: with pieces of 5 and 10 bytes and 8 sent, the first is
    // dropped and the second goes on at offset 3 with 7 bytes left. Because the test is >=, an
    // empty piece is dropped even when 0 bytes were sent, so a lone empty piece ends the loop.
    auto left = static_cast<std::size_t>(sent);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

}  // namespace

void setKeepAliveTiming(SocketHandle s) noexcept {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL) && defined(TCP_KEEPCNT)
  // A silent peer on an idle connection is given up after about 30 + 9 * 15 = 165 seconds.
  const int idle = 30, interval = 15, count = 9;
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(s, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#else
  (void)s;
#endif
}

void tuneTCP(SocketHandle s) noexcept {
  const int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // These values take effect only while SO_KEEPALIVE is on, as set just above.
  setKeepAliveTiming(s);
}

bool directSocketIO() noexcept { return true; }

DirectIoResult receiveSome(SocketHandle s, char* dst, std::size_t n, const std::atomic<bool>& closed) noexcept {
  for (;;) {
    if (closed) return {.closed = true};
    const ssize_t got = ::recv(s, dst, n, MSG_DONTWAIT);
    if (got > 0) return {.bytes = static_cast<std::size_t>(got)};
    // recv() returns 0 when the peer has finished and also after our own shutdown; the flag tells
    // the two apart. It returns 0 for an `n` of 0 as well, so callers must offer room for at least
    // one byte.
    if (got == 0) {
      if (closed) return {.closed = true};
      return {};
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      waitUntilReady(s, true, false, kNoLimit);
      continue;
    }
    if (closed) return {.closed = true};
    return {.error = err};
  }
}

DirectIoResult sendAll(SocketHandle s, std::span<const std::string_view> pieces,
                       const std::atomic<bool>& closed) noexcept {
  if (pieces.size() == 1) {
    // The common case: no vector to build.
    iovec iov[1] = {{const_cast<char*>(pieces[0].data()), pieces[0].size()}};
    return sendPieces(s, iov, 1, closed);
  }
  // sendmsg takes at most IOV_MAX pieces at a time.
  constexpr std::size_t kMaxPieces = 1024;
  std::vector<iovec> iov;
  iov.reserve(std::min(pieces.size(), kMaxPieces));
  // Sends in batches: 2,500 pieces go out as 1,024, 1,024 and 452. A batch of empty pieces leaves
  // `iov` empty, and sendPieces() then returns at once.
  for (std::size_t at = 0; at < pieces.size(); at += kMaxPieces) {
    iov.clear();
    for (const std::string_view p : pieces.subspan(at, std::min(kMaxPieces, pieces.size() - at))) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    if (DirectIoResult r = sendPieces(s, iov.data(), static_cast<int>(iov.size()), closed); r.closed || r.error) {
      return r;
    }
  }
  return {};
}

DirectIoResult receiveOnce(SocketHandle s, char* dst, std::size_t n) noexcept {
  for (;;) {
    const ssize_t got = ::recv(s, dst, n, MSG_DONTWAIT);
    // 0 bytes with neither wouldBlock nor an error means the peer ended the stream.
    if (got >= 0) return {.bytes = static_cast<std::size_t>(got)};
    if (errno != EINTR) return failedAttempt();
  }
}

DirectIoResult sendOnce(SocketHandle s, const char* data, std::size_t n) noexcept {
  for (;;) {
    const ssize_t sent = ::send(s, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return {.bytes = static_cast<std::size_t>(sent)};
    if (errno != EINTR) return failedAttempt();
  }
}

DirectIoResult sendOnce(SocketHandle s, std::span<const std::string_view> pieces) noexcept {
  constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX
  // A fixed array on the stack, so this path allocates nothing.
  iovec iov[kMaxPieces];
  int count = 0;
  // Empty pieces use up the limit as well, since it is applied before they are skipped.
  for (const std::string_view p : pieces.first(std::min(pieces.size(), kMaxPieces))) {
    if (!p.empty()) iov[count++] = {const_cast<char*>(p.data()), p.size()};
  }
  if (count == 0) return {};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
  for (;;) {
    const ssize_t sent = ::sendmsg(s, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) return {.bytes = static_cast<std::size_t>(sent)};
    if (errno != EINTR) return failedAttempt();
  }
}

bool waitUntilReady(SocketHandle s, bool read, bool write, std::chrono::milliseconds timeout) noexcept {
  pollfd p{s, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
  // A wait cut short by a signal is taken up again with what is left of the time.
  const bool limited = timeout.count() >= 0;
  const auto deadline = limited ? std::chrono::steady_clock::now() + timeout : std::chrono::steady_clock::time_point();
  for (;;) {
    int ms = -1;
    if (limited) {
      // Rounded up, so that 0.4 ms left becomes a 1 ms poll and not a run of zero-length ones. A
      // deadline already past is raised to 0, because a negative value would make poll() wait
      // without limit.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }
    const int ready = ::poll(&p, 1, ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // let the caller's next attempt report what is wrong
  }
}

void shutdownBoth(SocketHandle s) noexcept { ::shutdown(s, SHUT_RDWR); }

}  // namespace vortlin::sys
