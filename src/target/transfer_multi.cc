/*
 * Turns libcurl's socket interface into one wait per call. open() registers two callbacks through
 * which libcurl keeps sockets_ and timerDue_ up to date. waitAndAct() builds a poll set from those
 * sockets, the wake-up signal and the watched socket, sleeps, and hands ready sockets and an
 * expired timer back to libcurl, which may call the callbacks again from inside. The driving
 * thread then collects finished transfers with nextEnded() until it gives nothing.
 */
#include "target/transfer_multi.h"

#include <algorithm>
#include <type_traits>

#include "sys/descriptor_limit.h"
#include "target/curl_library.h"

namespace vortlin {
namespace {

// Descriptors a handle leaves to everything else (gateway connections, the
// admin interface, other handles, the log) whatever the flood of transfers.
constexpr long kReservedDescriptors = 256;

// libcurl's sockets are watched as the system's socket handles.
static_assert(std::is_same_v<curl_socket_t, sys::SocketHandle> && CURL_SOCKET_BAD == sys::kInvalidSocket);

}  // namespace

long connectionBudget() {
  const std::optional<long> limit = sys::descriptorLimit();
  if (!limit) return 0;
  const long available = *limit - kReservedDescriptors;
  // With a limit of 1024 this gives (1024 - 256) / 2 = 384. With 256 the division gives 0, which
  // would mean no bound, so the floor of 16 applies.
  return std::max(available / 2, 16L);
}

Result<std::unique_ptr<TransferMulti>> TransferMulti::open(long maxConnections, long maxIdleConnections) {
  ensureCurlInitialized();
  auto wakeup = sys::WakeupSignal::open();
  if (!wakeup) return fail(std::move(wakeup.error()));
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return fail("no libcurl multi handle");
  }
  // Owns the handle from here on. The callbacks get the object's address, which stays the same
  // when the unique_ptr moves.
  std::unique_ptr<TransferMulti> m(new TransferMulti(multi, std::move(*wakeup)));
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, maxIdleConnections);
  curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, maxConnections);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &TransferMulti::onSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, m.get());
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &TransferMulti::onTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, m.get());
  return m;
}

// Runs before the members are destroyed, so a callback made during the cleanup still finds them.
TransferMulti::~TransferMulti() { curl_multi_cleanup(multi_); }

int TransferMulti::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& m = *static_cast<TransferMulti*>(self);
  if (what == CURL_POLL_REMOVE) {
    m.sockets_.erase(socket);
  } else {
    m.sockets_[socket] = what;
  }
  return 0;
}

int TransferMulti::onTimer(CURLM*, long timeoutMs, void* self) {
  auto& m = *static_cast<TransferMulti*>(self);
  if (timeoutMs < 0) {
    m.timerDue_.reset();
  } else {
    m.timerDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void TransferMulti::waitAndAct(std::chrono::milliseconds idleWait) {
  const auto now = std::chrono::steady_clock::now();
  auto wait = idleWait;
  if (timerDue_) {
    // Rounded up, so 0.4 ms left waits 1 ms; rounding down would wake before the timer is due and
    // poll with a zero wait until then.
    wait = std::max(std::chrono::milliseconds(0),
                    std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*timerDue_ - now)));
  }
  pollSet_.clear();
  pollSet_.add(wakeup_.pollable(), true, false);
  std::size_t firstCurl = 1;
  if (watched_ != CURL_SOCKET_BAD) {
    pollSet_.add(watched_, true, watchWrite_);
    firstCurl = 2;
  }
  watchedReadable_ = watchedWritable_ = false;
  for (const auto& [socket, what] : sockets_) {
    pollSet_.add(socket, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                 what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
  }
  const int ready = pollSet_.wait(wait);
  int running = 0;
  if (ready > 0) {
    if (pollSet_.readiness(0).any) wakeup_.drain();
    if (firstCurl == 2) {
      const sys::SocketPollSet::Readiness r = pollSet_.readiness(1);
      watchedReadable_ = r.readable || r.failed;
      watchedWritable_ = r.writable || r.failed;
    }
    // Only the transfers of ready sockets run; libcurl does not poll the others.
    for (std::size_t i = firstCurl; i < pollSet_.size(); ++i) {
      // The loop reads the poll set, not sockets_: the action below can call onSocket, which
      // inserts into and erases from that map.
      const sys::SocketPollSet::Readiness r = pollSet_.readiness(i);
      if (!r.any) continue;
      int mask = 0;
      if (r.readable) mask |= CURL_CSELECT_IN;
      if (r.writable) mask |= CURL_CSELECT_OUT;
      if (r.failed) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi_, pollSet_.socket(i), mask, &running);
    }
  }
  if (timerDue_ && std::chrono::steady_clock::now() >= *timerDue_) {
    // Cleared before the call, because libcurl may set its next timer through onTimer during it;
    // clearing afterwards would lose that one.
    timerDue_.reset();
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

std::optional<TransferMulti::Ended> TransferMulti::nextEnded() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    // The message lives in the handle: read it before the removal frees it.
    const Ended ended{msg->easy_handle, msg->data.result};
    curl_multi_remove_handle(multi_, ended.handle);
    return ended;
  }
  return std::nullopt;
}

}  // namespace vortlin
