// Many libcurl transfers on one multi handle, driven by one thread: the
// sockets libcurl asks to watch, its timer, and a wake-up signal through
// which other threads end the thread's wait. Shared by the forwarding loop
// and the health probes, whose transfers are LocalTransfers on such a handle.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "base/error.h"
#include "sys/socket_poll.h"
#include "sys/wakeup_signal.h"

namespace vortlin {

// How many connections one multi handle may hold open at once: a share of
// the process's descriptor limit. With a low limit, a flood of slow transfers
// would otherwise take every descriptor and the admin interface could no
// longer accept. 0: no bound (the system sets none).
long connectionBudget();

// One thread drives the handle: every member but wake() belongs to it. The
// driving thread may change where a hand-over orders the two (a forwarding
// loop parked by one thread and resumed by another).
class TransferMulti {
 public:
  // `maxConnections` bounds the connections open at once (0: no bound;
  // transfers beyond it wait in libcurl's queue, their time limit running);
  // `maxIdleConnections` are kept for reuse after their transfers.
  static Result<std::unique_ptr<TransferMulti>> open(long maxConnections, long maxIdleConnections);
  ~TransferMulti();
  TransferMulti(const TransferMulti&) = delete;
  TransferMulti& operator=(const TransferMulti&) = delete;

  // Starts the transfer of `h` (prepared by a LocalTransfer).
  CURLMcode add(CURL* h) { return curl_multi_add_handle(multi_, h); }

  // Ends the current or the next wait of waitAndAct(). Thread-safe; never blocks.
  void wake() noexcept { wakeup_.signal(); }

  // Waits for the sockets libcurl watches, the wake-up signal and libcurl's
  // timer (at most `idleWait`), then lets libcurl act on what is ready.
  void waitAndAct(std::chrono::milliseconds idleWait);

  // A socket of the driving thread's own that every later wait also watches
  // for reading, and for writing while `write` (one; CURL_SOCKET_BAD: none).
  // watchedReadable() tells whether the last wait found it readable, ended
  // or failed; watchedWritable() writable or failed.
  void watch(sys::SocketHandle s, bool write = false) noexcept {
    watched_ = s;
    watchWrite_ = write;
  }
  bool watchedReadable() const noexcept { return watchedReadable_; }
  bool watchedWritable() const noexcept { return watchedWritable_; }

  // The next transfer that has ended, already removed from the handle (it can
  // be finished, reset and reused); nothing when none has ended.
  struct Ended {
    CURL* handle;
    CURLcode result;
  };
  std::optional<Ended> nextEnded();

 private:
  TransferMulti(CURLM* multi, sys::WakeupSignal wakeup) : multi_(multi), wakeup_(std::move(wakeup)) {}

  static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
  static int onTimer(CURLM*, long timeoutMs, void* self);

  CURLM* const multi_;
  sys::WakeupSignal wakeup_;
  std::map<curl_socket_t, int> sockets_;  // what libcurl waits for on each (CURL_POLL_*)
  std::optional<std::chrono::steady_clock::time_point> timerDue_;
  sys::SocketHandle watched_ = CURL_SOCKET_BAD;
  bool watchWrite_ = false;
  bool watchedReadable_ = false;
  bool watchedWritable_ = false;
  sys::SocketPollSet pollSet_;
};

}  // namespace vortlin
