// About 430 lines on purpose: the loop's thread, its libcurl callbacks and
// the reply transfers share the loop's State and its one-thread rule; the
// transfer that encodes a reply (ReplyTransfer) is the part that could move
// out next.

#include "link/forwarding_loop.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/detached_thread.h"
#include "link/frame.h"
#include "link/frame_buffers.h"
#include "link/local_transfer.h"
#include "sys/descriptor_limit.h"
#include "sys/free_memory.h"
#include "sys/socket_poll.h"
#include "sys/wakeup_signal.h"

namespace vortlin {
namespace {

constexpr long kMaxIdleConnections = 100;
// Handles kept for the next requests; more are created when needed. They are
// not reset: prepare() sets every option a request may need again, which costs
// less than curl_easy_reset freeing them all.
constexpr std::size_t kMaxSpareHandles = 64;
// The longest wait without any event; libcurl's own timers wake it earlier.
constexpr std::chrono::milliseconds kIdleWait{10'000};
// Kept frame buffers are let go once the loop has had nothing to do this long.
constexpr std::chrono::milliseconds kIdleRelease{2'000};

// Descriptors a loop leaves to everything else (gateway connections, the admin
// interface, health probes, the log) whatever the flood of requests.
constexpr long kReservedDescriptors = 256;

// How many connections to the target one loop may hold open at once. With a
// low descriptor limit, a flood of slow requests would otherwise take every
// descriptor and the admin interface could no longer accept; requests beyond
// the budget wait in libcurl's queue, their time limit running. 0: no bound.
long connectionBudget() {
  const std::optional<long> limit = sys::descriptorLimit();
  if (!limit) return 0;
  const long available = *limit - kReservedDescriptors;
  return std::max(available / 2, 16L);
}

// One relayed request in flight: its local transfer and its reply frame,
// which grows while the answer arrives.
class ReplyTransfer final : public LocalTransfer {
 public:
  // The frame is built in a buffer from `buffers`, which must outlive this.
  ReplyTransfer(std::string requestID, FrameBuffers& buffers)
      : requestID_(std::move(requestID)), buffers_(buffers) {}

  LocalRequest request;  // must outlive the transfer: libcurl sends its body in place

  // What the activity record needs of the request, kept only when someone observes.
  void noteRequest(std::string method, std::string path, std::size_t bodyBytes) {
    record_.started = std::chrono::system_clock::now();
    startedSteady_ = std::chrono::steady_clock::now();
    record_.method = std::move(method);
    record_.path = std::move(path);
    record_.requestBytes = bodyBytes;
  }

  // The reply that refuses the request with `error`.
  void refuse(std::string error) {
    message reply = head();
    reply.Error = std::move(error);
    record_.error = reply.Error;
    encodeWhole(reply);
  }

  // The reply for the transfer's outcome.
  void complete(Result<LocalResponse> outcome) {
    message reply = head();
    record_.responseBytes = bodyBytes();
    record_.responseTooLarge = bodyCapReached();
    if (!outcome) {
      reply.Error = outcome.error().message();
      record_.error = reply.Error;
      encodeWhole(reply);
      return;
    }
    reply.StatusCode = outcome->status;
    record_.status = static_cast<int>(outcome->status);
    if (!bodyOpen_) {
      reply.Headers = std::move(outcome->headers);
      encodeWhole(reply);
      return;
    }
    encoder_.finish(frame_);
    appendMessageJSONAfterBody(frame_, reply);
  }

  // The whole frame, length field included; fails when it exceeds the frame limit.
  Result<std::string_view> frame() {
    if (auto r = endFrame(frame_); !r) {
      // The gateway hears nothing: the activity shows why.
      record_.status = 0;
      record_.error = "reply not sent: " + r.error().message();
      return fail(std::move(r.error()));
    }
    return std::string_view(frame_);
  }

  // The activity record, once the reply was written at `now`.
  RelayRecord takeRecord(std::chrono::steady_clock::time_point now) {
    record_.duration = now - startedSteady_;
    record_.requestID = requestID_;
    return std::move(record_);
  }

  // The frame's buffer, for the next reply.
  std::string takeBuffer() { return std::move(frame_); }

 protected:
  // The headers are written into the frame here, so they are taken, not copied.
  void onBodyStart(std::int64_t, HeaderMap& headers, std::size_t announcedBytes) override {
    message reply = head();
    reply.Headers = std::move(headers);
    std::size_t headerBytes = 0;
    for (const auto& [name, values] : reply.Headers) {
      headerBytes += name.size() + 8;
      for (const auto& v : values) headerBytes += v.size() + 4;
    }
    // One allocation for the whole frame when the size is announced: escapes
    // can grow the small parts, never the Base64.
    const std::size_t need =
        4 + 128 + requestID_.size() * 2 + headerBytes * 2 + base64::encodedLength(announcedBytes);
    if (frame_.capacity() < need) frame_ = buffers_.take(need);
    beginFrame(frame_);
    frame_.reserve(need);
    appendMessageJSONUpToBody(frame_, reply);
    bodyOpen_ = true;
  }

  void onBody(std::string_view piece) override { encoder_.append(frame_, piece); }

 private:
  message head() const {
    message reply;
    reply.Type = "response";
    reply.RequestID = requestID_;
    return reply;
  }

  void encodeWhole(const message& reply) {
    bodyOpen_ = false;
    // Refusals, errors and answers without a body are small.
    constexpr std::size_t kSmallReply = 512;
    if (frame_.capacity() < kSmallReply) frame_ = buffers_.take(kSmallReply);
    beginFrame(frame_);
    appendMessageJSON(frame_, reply);
  }

  std::string requestID_;
  FrameBuffers& buffers_;
  std::string frame_;
  base64::StreamEncoder encoder_;
  bool bodyOpen_ = false;
  RelayRecord record_;
  std::chrono::steady_clock::time_point startedSteady_;
};

}  // namespace

struct ForwardingLoop::State {
  State(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target, std::chrono::milliseconds timeout,
        sys::WakeupSignal wakeup, std::shared_ptr<TunnelObserver> observer)
      : tc(std::move(tc)),
        target(std::move(target)),
        timeout(timeout),
        wakeup(std::move(wakeup)),
        observer(std::move(observer)) {}
  ~State() {
    for (CURL* h : spare) curl_easy_cleanup(h);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void run();
  // Waits for the sockets libcurl watches, the wake-up signal and libcurl's
  // timer (at most `idleWait`), then lets libcurl act on what is ready.
  void waitAndAct(std::chrono::milliseconds idleWait);
  // The forwarding of one relayed request: its transfer starts now (or its
  // refusal is queued) and its reply is written when the transfer is done.
  void process(message& m);
  void collectFinished();
  void writeReplies();
  // Keeps `h` for a later request. REQUIRES: `h` was reset, or its transfer finished.
  void recycle(CURL* h);

  static int onSocket(CURL*, curl_socket_t socket, int what, void* self, void*);
  static int onTimer(CURLM*, long timeoutMs, void* self);

  const std::shared_ptr<tunnelConn> tc;
  const std::shared_ptr<const LocalTarget> target;
  const std::chrono::milliseconds timeout;
  sys::WakeupSignal wakeup;  // signal() from any thread
  const std::shared_ptr<TunnelObserver> observer;  // may be null
  CURLM* multi = nullptr;  // set before the thread starts, then the loop's

  std::mutex mu;
  std::vector<message> inbox;  // guarded by mu
  bool finishing = false;      // guarded by mu

  // Owned by the loop's thread.
  std::map<curl_socket_t, int> sockets;  // what libcurl waits for on each (CURL_POLL_*)
  std::optional<std::chrono::steady_clock::time_point> timerDue;
  sys::SocketPollSet pollSet;
  std::vector<CURL*> spare;
  std::vector<std::unique_ptr<ReplyTransfer>> ready;  // replies to write
  std::vector<std::string_view> readyFrames;           // their frames, for one write
  FrameBuffers frameBuffers;
  std::size_t inFlight = 0;
};

ForwardingLoop::ForwardingLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}

ForwardingLoop::~ForwardingLoop() { finish(); }

Result<std::unique_ptr<ForwardingLoop>> ForwardingLoop::start(std::shared_ptr<tunnelConn> tc,
                                                              std::shared_ptr<const LocalTarget> target,
                                                              std::chrono::milliseconds timeout,
                                                              std::shared_ptr<TunnelObserver> observer) {
  const std::string prefix = "cannot start the forwarding of requests: ";
  ensureCurlInitialized();
  auto wakeup = sys::WakeupSignal::open();
  if (!wakeup) return fail(prefix + wakeup.error().message());
  auto state = std::make_shared<State>(std::move(tc), std::move(target), timeout, std::move(*wakeup),
                                        std::move(observer));
  state->multi = curl_multi_init();
  if (state->multi == nullptr) return fail(prefix + "no libcurl multi handle");
  curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  curl_multi_setopt(state->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connectionBudget());
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETFUNCTION, &State::onSocket);
  curl_multi_setopt(state->multi, CURLMOPT_SOCKETDATA, state.get());
  curl_multi_setopt(state->multi, CURLMOPT_TIMERFUNCTION, &State::onTimer);
  curl_multi_setopt(state->multi, CURLMOPT_TIMERDATA, state.get());
  // Detached: the thread owns the state and outlives the run when transfers
  // are still in flight.
  if (auto started = startDetached([state] { state->run(); }); !started) {
    return fail(prefix + started.error().message());
  }
  return std::unique_ptr<ForwardingLoop>(new ForwardingLoop(std::move(state)));
}

void ForwardingLoop::submit(message request) {
  bool wake = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    // Only the first request since the loop last looked needs to wake it.
    wake = s_->inbox.empty();
    s_->inbox.push_back(std::move(request));
  }
  if (wake) s_->wakeup.signal();
}

void ForwardingLoop::finish() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    s_->finishing = true;
  }
  s_->wakeup.signal();
}

int ForwardingLoop::State::onSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
  auto& st = *static_cast<State*>(self);
  if (what == CURL_POLL_REMOVE) {
    st.sockets.erase(socket);
  } else {
    st.sockets[socket] = what;
  }
  return 0;
}

int ForwardingLoop::State::onTimer(CURLM*, long timeoutMs, void* self) {
  auto& st = *static_cast<State*>(self);
  if (timeoutMs < 0) {
    st.timerDue.reset();
  } else {
    st.timerDue = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  return 0;
}

void ForwardingLoop::State::run() {
  std::vector<message> batch;
  auto lastWork = std::chrono::steady_clock::now();
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mu);
      batch.swap(inbox);
      done = finishing && batch.empty() && inFlight == 0;
    }
    if (done) return;
    const auto now = std::chrono::steady_clock::now();
    if (!batch.empty() || inFlight > 0) {
      lastWork = now;
    } else if (now - lastWork >= kIdleRelease && !frameBuffers.empty()) {
      frameBuffers.release();
      // Hand the freed pages of the burst back to the system: the allocator
      // keeps them otherwise, and an idle agent should be small again.
      sys::returnFreeMemory();
    }
    for (message& m : batch) process(m);
    batch.clear();
    // Replies refused before any transfer leave before the wait.
    writeReplies();
    waitAndAct(inFlight == 0 && !frameBuffers.empty() ? kIdleRelease : kIdleWait);
    collectFinished();
    writeReplies();
  }
}

void ForwardingLoop::State::waitAndAct(std::chrono::milliseconds idleWait) {
  auto now = std::chrono::steady_clock::now();
  auto wait = idleWait;
  if (timerDue) {
    wait = std::max(std::chrono::milliseconds(0),
                    std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*timerDue - now)));
  }
  pollSet.clear();
  pollSet.add(wakeup.pollable(), true, false);
  for (const auto& [socket, what] : sockets) {
    pollSet.add(socket, what == CURL_POLL_IN || what == CURL_POLL_INOUT,
                what == CURL_POLL_OUT || what == CURL_POLL_INOUT);
  }
  const int ready = pollSet.wait(wait);
  int running = 0;
  if (ready > 0) {
    if (pollSet.readiness(0).any) wakeup.drain();
    // Only the transfers of ready sockets run; libcurl does not poll the others.
    for (std::size_t i = 1; i < pollSet.size(); ++i) {
      const sys::SocketPollSet::Readiness r = pollSet.readiness(i);
      if (!r.any) continue;
      int mask = 0;
      if (r.readable) mask |= CURL_CSELECT_IN;
      if (r.writable) mask |= CURL_CSELECT_OUT;
      if (r.failed) mask |= CURL_CSELECT_ERR;
      curl_multi_socket_action(multi, pollSet.socket(i), mask, &running);
    }
  }
  if (timerDue && std::chrono::steady_clock::now() >= *timerDue) {
    timerDue.reset();
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  }
}

void ForwardingLoop::State::process(message& m) {
  auto reply = std::make_unique<ReplyTransfer>(std::move(m.RequestID), frameBuffers);
  auto request = buildLocalRequest(*target, m);
  if (observer) reply->noteRequest(std::move(m.Method), std::move(m.Path), request ? request->body.size() : 0);
  m = message{};  // the Base64 body is decoded: let it go before the transfer
  if (!request) {
    reply->refuse(request.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  reply->request = std::move(*request);
  CURL* h = nullptr;
  if (!spare.empty()) {
    h = spare.back();
    spare.pop_back();
  } else {
    h = curl_easy_init();
  }
  if (h == nullptr) {
    reply->refuse(reply->errorText("cannot create an HTTP transfer"));
    ready.push_back(std::move(reply));
    return;
  }
  if (auto prepared = reply->prepare(h, reply->request, timeout); !prepared) {
    curl_easy_reset(h);  // it may point into this request
    recycle(h);
    reply->refuse(prepared.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  if (const CURLMcode rc = curl_multi_add_handle(multi, h); rc != CURLM_OK) {
    curl_easy_reset(h);  // it points into this request
    recycle(h);
    reply->refuse(reply->errorText(curl_multi_strerror(rc)));
    ready.push_back(std::move(reply));
    return;
  }
  reply.release();  // owned through the handle's private pointer until it is done
  ++inFlight;
}

void ForwardingLoop::State::collectFinished() {
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* h = msg->easy_handle;
    const CURLcode rc = msg->data.result;
    char* priv = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
    std::unique_ptr<ReplyTransfer> reply(static_cast<ReplyTransfer*>(reinterpret_cast<LocalTransfer*>(priv)));
    curl_multi_remove_handle(multi, h);
    --inFlight;
    reply->complete(reply->finish(h, rc));
    recycle(h);
    ready.push_back(std::move(reply));
  }
}

void ForwardingLoop::State::writeReplies() {
  if (ready.empty()) return;
  readyFrames.clear();
  for (auto& reply : ready) {
    // A reply beyond the frame limit is lost: the gateway hears nothing for it.
    if (auto frame = reply->frame()) readyFrames.push_back(*frame);
  }
  // A failed write means the connection is gone; its run is ending.
  if (!readyFrames.empty()) (void)tc->writeFrames(readyFrames);
  const auto written = std::chrono::steady_clock::now();
  for (auto& reply : ready) {
    frameBuffers.give(reply->takeBuffer());
    if (observer) observer->relayed(reply->takeRecord(written));
  }
  ready.clear();
}

void ForwardingLoop::State::recycle(CURL* h) {
  if (spare.size() >= kMaxSpareHandles) {
    curl_easy_cleanup(h);
    return;
  }
  spare.push_back(h);
}

}  // namespace vortlin
