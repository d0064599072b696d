#include "link/forwarding_loop.h"

#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "link/frame.h"
#include "link/local_transfer.h"

namespace vortlin {
namespace {

constexpr long kMaxIdleConnections = 100;
// Reset handles kept for the next requests; more are created when needed.
constexpr std::size_t kMaxSpareHandles = 64;
// The longest wait without any event; libcurl's own timers wake it earlier.
constexpr int kIdleWaitMs = 10'000;

// One relayed request in flight: its local transfer and its reply frame,
// which grows while the answer arrives.
class ReplyTransfer final : public LocalTransfer {
 public:
  explicit ReplyTransfer(std::string requestID) : requestID_(std::move(requestID)) {}

  LocalRequest request;  // must outlive the transfer: libcurl sends its body in place

  // The reply that refuses the request with `error`.
  void refuse(std::string error) {
    message reply = head();
    reply.Error = std::move(error);
    encodeWhole(reply);
  }

  // The reply for the transfer's outcome.
  void complete(Result<LocalResponse> outcome) {
    message reply = head();
    if (!outcome) {
      reply.Error = outcome.error().message();
      encodeWhole(reply);
      return;
    }
    reply.StatusCode = outcome->status;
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
    if (auto r = endFrame(frame_); !r) return fail(std::move(r.error()));
    return std::string_view(frame_);
  }

 protected:
  void onBodyStart(std::int64_t, const HeaderMap& headers, std::size_t announcedBytes) override {
    message reply = head();
    reply.Headers = headers;
    std::size_t headerBytes = 0;
    for (const auto& [name, values] : headers) {
      headerBytes += name.size() + 8;
      for (const auto& v : values) headerBytes += v.size() + 4;
    }
    beginFrame(frame_);
    // One allocation for the whole frame when the size is announced: escapes
    // can grow the small parts, never the Base64.
    frame_.reserve(4 + 128 + requestID_.size() * 2 + headerBytes * 2 + base64::encodedLength(announcedBytes));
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
    beginFrame(frame_);
    appendMessageJSON(frame_, reply);
  }

  std::string requestID_;
  std::string frame_;
  base64::StreamEncoder encoder_;
  bool bodyOpen_ = false;
};

}  // namespace

struct ForwardingLoop::State {
  State(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target, std::chrono::milliseconds timeout)
      : tc(std::move(tc)), target(std::move(target)), timeout(timeout) {}
  ~State() {
    for (CURL* h : spare) curl_easy_cleanup(h);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  void run();
  void startTransfer(message& m);
  void collectFinished();
  void writeReplies();
  void recycle(CURL* h);

  const std::shared_ptr<tunnelConn> tc;
  const std::shared_ptr<const LocalTarget> target;
  const std::chrono::milliseconds timeout;
  CURLM* multi = nullptr;  // set before the thread starts; curl_multi_wakeup is safe from any thread

  std::mutex mu;
  std::vector<message> inbox;  // guarded by mu
  bool finishing = false;      // guarded by mu

  // Owned by the loop's thread.
  std::vector<CURL*> spare;
  std::vector<std::unique_ptr<ReplyTransfer>> ready;  // replies to write
  std::size_t inFlight = 0;
};

ForwardingLoop::ForwardingLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}

ForwardingLoop::~ForwardingLoop() { finish(); }

Result<std::unique_ptr<ForwardingLoop>> ForwardingLoop::start(std::shared_ptr<tunnelConn> tc,
                                                              std::shared_ptr<const LocalTarget> target,
                                                              std::chrono::milliseconds timeout) {
  ensureCurlInitialized();
  auto state = std::make_shared<State>(std::move(tc), std::move(target), timeout);
  state->multi = curl_multi_init();
  if (state->multi == nullptr) return fail("cannot start the forwarding of requests: no libcurl multi handle");
  curl_multi_setopt(state->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  try {
    // Detached: the thread owns the state and outlives the run when
    // transfers are still in flight.
    std::thread([state] { state->run(); }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start the forwarding of requests: ") + e.what());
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
  if (wake) curl_multi_wakeup(s_->multi);
}

void ForwardingLoop::finish() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    s_->finishing = true;
  }
  curl_multi_wakeup(s_->multi);
}

void ForwardingLoop::State::run() {
  std::vector<message> batch;
  for (;;) {
    bool done = false;
    {
      std::lock_guard lock(mu);
      batch.swap(inbox);
      done = finishing && batch.empty() && inFlight == 0;
    }
    if (done) return;
    for (message& m : batch) startTransfer(m);
    batch.clear();
    int running = 0;
    curl_multi_perform(multi, &running);
    collectFinished();
    writeReplies();
    curl_multi_poll(multi, nullptr, 0, kIdleWaitMs, nullptr);
  }
}

void ForwardingLoop::State::startTransfer(message& m) {
  auto reply = std::make_unique<ReplyTransfer>(std::move(m.RequestID));
  auto request = buildLocalRequest(*target, m);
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
    recycle(h);
    reply->refuse(prepared.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  if (const CURLMcode rc = curl_multi_add_handle(multi, h); rc != CURLM_OK) {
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
  std::vector<std::string_view> frames;
  frames.reserve(ready.size());
  for (auto& reply : ready) {
    // A reply beyond the frame limit is lost: the gateway hears nothing for it.
    if (auto frame = reply->frame()) frames.push_back(*frame);
  }
  // A failed write means the connection is gone; its run is ending.
  if (!frames.empty()) (void)tc->writeFrames(frames);
  ready.clear();
}

void ForwardingLoop::State::recycle(CURL* h) {
  if (spare.size() >= kMaxSpareHandles) {
    curl_easy_cleanup(h);
    return;
  }
  curl_easy_reset(h);
  spare.push_back(h);
}

}  // namespace vortlin
