// The loop's thread and the reply transfers share the loop's State and its
// one-thread rule; the transfer that encodes a reply (ReplyTransfer) is the
// part that could move out next.

#include "link/forwarding_loop.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/detached_thread.h"
#include "link/frame.h"
#include "link/frame_buffers.h"
#include "link/frame_reader.h"
#include "link/parking.h"
#include "sys/free_memory.h"
#include "target/local_transfer.h"
#include "target/transfer_multi.h"

namespace vortlin {
namespace {

constexpr const char* kCannotStart = "cannot start the forwarding of requests: ";
constexpr long kMaxIdleConnections = 100;
// Handles kept for the next requests; more are created when needed. They are
// not reset: prepare() sets every option a request may need again, which costs
// less than curl_easy_reset freeing them all.
constexpr std::size_t kMaxSpareHandles = 64;
// The longest wait without any event; libcurl's own timers wake it earlier.
constexpr std::chrono::milliseconds kIdleWait{10'000};
// Kept frame buffers are let go once the loop has had nothing to do this long.
constexpr std::chrono::milliseconds kIdleRelease{2'000};
// serve(): bytes of the gateway connection read at a time, and at most in one
// turn of the loop before the transfers and replies get theirs.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kReadTurn = 256 * 1024;
// serve(): reply frames offered to the connection in one write at most.
constexpr std::size_t kFramesPerWrite = 64;

// One relayed request in flight: its local transfer and its reply frame,
// which grows while the answer arrives. Its request body and its reply frame
// hold their bytes of the body budget while they exist.
class ReplyTransfer final : public LocalTransfer {
 public:
  // The frame is built in a buffer from `buffers`; both it and `budget` must
  // outlive this.
  ReplyTransfer(std::string requestID, FrameBuffers& buffers, BodyBudget& budget)
      : buffers_(buffers), budget_(budget), requestBody_(budget), answer_(budget) {
    record_.requestID = std::move(requestID);
  }

  LocalRequest request;  // must outlive the transfer: libcurl sends its body in place

  // Takes over the reservation of the request's body (its text and decoded
  // bytes), which holds the decoded body's size from now on.
  void keepRequestBody(BodyBudget::Reservation body) {
    requestBody_ = std::move(body);
    (void)requestBody_.resize(request.body.size());  // never more than the text and the body took
  }
  // Once the transfer has ended its request body is no longer needed.
  void dropRequestBody() {
    std::string().swap(request.body);
    requestBody_.release();
  }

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
    record_.responseBytes = bodyBytes();
    record_.responseTooLarge = bodyCapReached();
    // An answer over the cap is refused for that, whatever the budget said.
    if (overBudget_ && !bodyCapReached()) return refuse(budget_.refuse());
    message reply = head();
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
    return std::move(record_);
  }

  // The frame's buffer, for the next reply; the frame's bytes of the budget
  // go back with it.
  std::string takeBuffer() {
    answer_.release();
    return std::move(frame_);
  }

 protected:
  // The headers are written into the frame here, so they are taken, not copied.
  bool onBodyStart(std::int64_t, HeaderMap& headers, std::size_t announcedBytes) override {
    std::size_t headerBytes = 0;
    for (const auto& [name, values] : headers) {
      headerBytes += name.size() + 8;
      for (const auto& v : values) headerBytes += v.size() + 4;
    }
    // One allocation for the whole frame when the size is announced: escapes
    // can grow the small parts, never the Base64.
    const std::size_t need =
        4 + 128 + record_.requestID.size() * 2 + headerBytes * 2 + base64::encodedLength(announcedBytes);
    if (!answer_.resize(need)) {
      overBudget_ = true;
      return false;
    }
    message reply = head();
    reply.Headers = std::move(headers);
    if (frame_.capacity() < need) frame_ = buffers_.take(need);
    beginFrame(frame_);
    frame_.reserve(need);
    appendMessageJSONUpToBody(frame_, reply);
    bodyOpen_ = true;
    return true;
  }

  bool onBody(std::string_view piece) override {
    // The members after the body are a few bytes; room for them now spares a
    // copy of the whole frame when they are written.
    constexpr std::size_t kAfterBody = 64;
    if (!room(frame_.size() + base64::encodedLength(piece.size() + 2) + kAfterBody)) {
      overBudget_ = true;
      return false;
    }
    encoder_.append(frame_, piece);
    return true;
  }

 private:
  message head() const {
    message reply;
    reply.Type = "response";
    reply.RequestID = record_.requestID;
    return reply;
  }

  // The frame may grow to `bytes` within the budget (false when it may not);
  // it then has room for them. An answer of unannounced size takes room by
  // doubling, as the string would grow, so the budget is asked a few times,
  // not for every piece.
  bool room(std::size_t bytes) {
    if (bytes <= answer_.bytes()) return true;
    const std::size_t doubled = std::min(2 * answer_.bytes(), kMaxFrameSize + 4);
    if (!answer_.resize(std::max(bytes, doubled)) && !answer_.resize(bytes)) return false;
    if (frame_.capacity() < answer_.bytes()) frame_.reserve(answer_.bytes());
    return true;
  }

  void encodeWhole(const message& reply) {
    bodyOpen_ = false;
    // Refusals, errors and answers without a body are small: a body read in
    // part (an error, the budget) gives its room back first.
    constexpr std::size_t kSmallReply = 512;
    if (frame_.capacity() > FrameBuffers::kSmallCapacity) buffers_.give(std::exchange(frame_, std::string()));
    answer_.release();
    if (frame_.capacity() < kSmallReply) frame_ = buffers_.take(kSmallReply);
    beginFrame(frame_);
    appendMessageJSON(frame_, reply);
  }

  FrameBuffers& buffers_;
  BodyBudget& budget_;
  BodyBudget::Reservation requestBody_;
  BodyBudget::Reservation answer_;  // what frame_ may hold of the answer
  std::string frame_;
  base64::StreamEncoder encoder_;
  bool bodyOpen_ = false;
  bool overBudget_ = false;  // the answer was stopped: it would have passed the budget
  // The activity record; it holds the request's ID from the start, which the
  // reply names too (one copy fewer, and the object stays small enough for
  // the allocator's per-thread cache).
  RelayRecord record_;
  std::chrono::steady_clock::time_point startedSteady_;
};

// The reservation of a request's body from the moment its frame is whole:
// its Base64 text and the bytes it decodes to, which exist together while it
// is decoded. Nothing when the budget has no room: the text goes at once.
std::optional<BodyBudget::Reservation> reserveRequestBody(BodyBudget& budget, message& m) {
  BodyBudget::Reservation body(budget);
  if (body.resize(m.Body.size() + m.Body.size() / 4 * 3)) return body;
  std::string().swap(m.Body);
  return std::nullopt;
}

}  // namespace

struct ForwardingLoop::State {
  State(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target, std::chrono::milliseconds timeout,
        std::unique_ptr<TransferMulti> multi, std::shared_ptr<TunnelObserver> observer, BodyBudget& budget)
      : tc(std::move(tc)),
        target(std::move(target)),
        timeout(timeout),
        multi(std::move(multi)),
        observer(std::move(observer)),
        budget(budget) {}
  ~State() {
    // Handles left over are not in the multi handle any more.
    for (CURL* h : spare) curl_easy_cleanup(h);
  }

  void run();
  // The loop of serve(): the gateway connection read on this thread, until
  // it ends (the error) or, when `mayPark`, until it is idle (nothing).
  std::optional<Error> serve(bool mayPark);
  // Reads what the gateway connection holds, up to a turn's worth
  // (moreToRead: some may be left); an error or end of stream ends it.
  std::optional<Error> readGateway();
  // Every frame that `bytes` completes is taken: requests are started at once.
  std::optional<Error> takeFrames(std::string_view bytes);
  // Whether buffers (or spare handles) are kept that an idle loop lets go,
  // and letting them go.
  bool holdsBuffers() const noexcept { return !frameBuffers.empty() || readBuffer != nullptr || !spare.empty(); }
  void releaseBuffers();
  // The forwarding of one relayed request whose body holds `body` of the
  // budget (nothing: it had no room): its transfer starts now (or its refusal
  // is queued) and its reply is written when the transfer is done.
  void process(message& m, std::optional<BodyBudget::Reservation> body);
  void collectFinished();
  // run(): the ready replies written, waiting until the connection took them.
  void writeReplies();
  // serve(): the ready replies queued behind those the connection has not
  // taken yet, and as much of the queue sent as it takes without waiting.
  void queueReplies();
  void sendQueued();
  // A reply is done with once its frame was taken (or was lost): its buffer
  // serves the next, and the observer hears of it.
  void retire(ReplyTransfer& reply, std::chrono::steady_clock::time_point written);
  // Keeps `h` for a later request. REQUIRES: `h` was reset, or its transfer finished.
  void recycle(CURL* h);

  // The stop of the connection's generation, on the stopping thread: no
  // request is forwarded from now on; a loop handed back idle closes the
  // connection at once, any other is woken, and the window's end closes it
  // (endWindow()) unless the loop was done before.
  void stopForwarding() noexcept;
  void endWindow() noexcept;
  // On the loop's thread, after a stop: serve() closes the connection and
  // ends once the answers of the requests in flight are written, or the
  // window is over; run() closes it for its reading thread.
  bool answersWritten() const noexcept { return inFlight == 0 && queued.empty() && ready.empty(); }
  // The connection closed here, and the error its read then gives.
  Error closeConnection();
  // Whether serve() may hand the loop back idle (no stop yet); it then counts as parked.
  bool park();

  const std::shared_ptr<tunnelConn> tc;
  const std::shared_ptr<const LocalTarget> target;
  const std::chrono::milliseconds timeout;
  const std::unique_ptr<TransferMulti> multi;  // the loop's; wake() from any thread
  const std::shared_ptr<TunnelObserver> observer;  // may be null
  BodyBudget& budget;

  // A request handed over by submit(), with what its body holds of the budget.
  struct Submitted {
    message request;
    std::optional<BodyBudget::Reservation> body;
  };
  std::mutex mu;
  std::vector<Submitted> inbox;  // guarded by mu
  bool finishing = false;        // guarded by mu
  bool parked = false;           // guarded by mu: serveUntilIdle() handed the loop back idle
  std::atomic<bool> stopped{false};     // the generation's stop came: no request is forwarded
  std::atomic<bool> windowOver{false};  // and the answer window has passed: the connection is closed
  std::weak_ptr<State> self;            // for the window's timer

  // Owned by the loop's thread.
  std::vector<CURL*> spare;
  std::vector<std::unique_ptr<ReplyTransfer>> ready;  // replies to write
  std::vector<std::string_view> readyFrames;           // their frames, for one write
  FrameBuffers frameBuffers;
  OriginCache origins;  // the target's origin, parsed once
  std::size_t inFlight = 0;
  // serve() only.
  FrameReader frames;
  std::unique_ptr<char[]> readBuffer;  // kReadPiece bytes while busy
  bool moreToRead = false;
  bool readAny = false;  // since the loop last looked
  // Replies the connection has not wholly taken yet, in order, with their
  // frames; of the first, `queuedTaken` bytes are taken. While the socket
  // takes no more, the loop waits for it to become writable and reads on.
  struct Queued {
    std::unique_ptr<ReplyTransfer> reply;
    std::string_view frame;
  };
  std::deque<Queued> queued;
  std::size_t queuedTaken = 0;
  bool sendBlocked = false;  // the last send found the socket full
  bool sendFailed = false;   // the connection is gone: replies are dropped

  struct OnStop {
    State* state;
    void operator()() const noexcept { state->stopForwarding(); }
  };
  // Last: it goes first, waiting for a stop being handled on another thread.
  std::optional<std::stop_callback<OnStop>> onStop;
};

Result<std::shared_ptr<ForwardingLoop::State>> ForwardingLoop::openState(std::shared_ptr<tunnelConn> tc,
                                                                         std::shared_ptr<const LocalTarget> target,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::shared_ptr<TunnelObserver> observer,
                                                                         std::stop_token stop, BodyBudget& budget) {
  // Requests beyond the connection budget wait in libcurl's queue, their
  // time limit running.
  auto multi = TransferMulti::open(connectionBudget(), kMaxIdleConnections);
  if (!multi) return fail(kCannotStart + multi.error().message());
  auto state = std::make_shared<State>(std::move(tc), std::move(target), timeout, std::move(*multi),
                                       std::move(observer), budget);
  state->self = state;
  // A stop requested already is handled here and now.
  state->onStop.emplace(std::move(stop), State::OnStop{state.get()});
  return state;
}

ForwardingLoop::ForwardingLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}

ForwardingLoop::~ForwardingLoop() { finish(); }

Result<std::unique_ptr<ForwardingLoop>> ForwardingLoop::start(std::shared_ptr<tunnelConn> tc,
                                                              std::shared_ptr<const LocalTarget> target,
                                                              std::chrono::milliseconds timeout,
                                                              std::shared_ptr<TunnelObserver> observer,
                                                              std::stop_token stop, BodyBudget& budget) {
  auto state = openState(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  if (!state) return fail(std::move(state.error()));
  // Detached: the thread owns the state and outlives the run when transfers
  // are still in flight.
  if (auto started = startDetached([state = *state] { state->run(); }); !started) {
    return fail(kCannotStart + started.error().message());
  }
  return std::unique_ptr<ForwardingLoop>(new ForwardingLoop(std::move(*state)));
}

Error ForwardingLoop::serve(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                            std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer,
                            std::stop_token stop, BodyBudget& budget) {
  auto opened = openState(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  if (!opened) return std::move(opened.error());
  return std::get<Error>(serveOn(std::move(*opened), false));
}

ForwardingLoop::Served ForwardingLoop::serveUntilIdle(std::shared_ptr<tunnelConn> tc,
                                                      std::shared_ptr<const LocalTarget> target,
                                                      std::chrono::milliseconds timeout,
                                                      std::shared_ptr<TunnelObserver> observer,
                                                      std::stop_token stop, BodyBudget& budget) {
  auto opened = openState(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  if (!opened) return std::move(opened.error());
  return serveOn(std::move(*opened), true);
}

sys::SocketHandle ForwardingLoop::Idle::socket() const noexcept { return *s_->tc->conn().readinessSocket(); }

ForwardingLoop::Served ForwardingLoop::Idle::resume() { return serveOn(std::move(s_), true); }

ForwardingLoop::Served ForwardingLoop::serveOn(std::shared_ptr<State> state, bool mayPark) {
  std::optional<Error> served = state->serve(mayPark);
  if (!served) return Idle(std::move(state));
  Error ended = std::move(*served);
  {
    std::lock_guard lock(state->mu);
    state->finishing = true;
  }
  if (state->inFlight == 0) return ended;
  // The run returns now, so that its caller can reconnect; the transfers in
  // flight are not cancelled. Without a thread for them, they are waited for.
  if (auto started = startDetached([state] { state->run(); }); !started) state->run();
  return ended;
}

void ForwardingLoop::submit(message request) {
  // Counted from here: requests can wait here while the loop writes.
  std::optional<BodyBudget::Reservation> body = reserveRequestBody(s_->budget, request);
  bool wake = false;
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    // Only the first request since the loop last looked needs to wake it.
    wake = s_->inbox.empty();
    s_->inbox.push_back({std::move(request), std::move(body)});
  }
  if (wake) s_->multi->wake();
}

void ForwardingLoop::finish() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->finishing) return;
    s_->finishing = true;
  }
  s_->multi->wake();
}

void ForwardingLoop::State::run() {
  std::vector<Submitted> batch;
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
    } else if (now - lastWork >= kIdleRelease && holdsBuffers()) {
      releaseBuffers();
    }
    for (Submitted& item : batch) process(item.request, std::move(item.body));
    batch.clear();
    // Replies refused before any transfer leave before the wait.
    writeReplies();
    // Stopped, and every answer written (or the window over): the reading
    // thread's read fails now, and the run ends.
    if (stopped && (windowOver || answersWritten())) tc->conn().close();
    multi->waitAndAct(inFlight == 0 && holdsBuffers() ? kIdleRelease : kIdleWait);
    collectFinished();
    writeReplies();
  }
}

std::optional<Error> ForwardingLoop::State::serve(bool mayPark) {
  {
    std::lock_guard lock(mu);
    parked = false;
  }
  const sys::SocketHandle gateway = *tc->conn().readinessSocket();
  // What the registration's reads brought beyond its reply comes first.
  std::optional<Error> ended = takeFrames(tc->reader().takeBuffered());
  auto lastWork = std::chrono::steady_clock::now();
  // A resumed loop was handed back because the connection became readable.
  bool readable = true;
  bool writable = false;
  while (!ended) {
    if (readable && (ended = readGateway())) break;
    if (writable) sendQueued();
    const auto now = std::chrono::steady_clock::now();
    if (readAny || inFlight > 0 || !queued.empty()) {
      lastWork = now;
      readAny = false;
    } else if (now - lastWork >= kIdleRelease && holdsBuffers()) {
      releaseBuffers();
    }
    // Replies refused before any transfer leave before the wait.
    queueReplies();
    // Output a read made (a TLS key update's answer) may be held too.
    const bool outputHeld = tc->conn().outputHeld();
    if (stopped && (windowOver || (answersWritten() && !outputHeld))) {
      ended = closeConnection();
      break;
    }
    const bool idle = inFlight == 0 && queued.empty() && !outputHeld && !moreToRead;
    const auto idleFor = now - lastWork;
    // Idle: nothing is left that needs this thread (a frame that has partly
    // arrived waits in `frames`, its rest makes the socket readable).
    if (mayPark && idle && idleFor >= kIdleRelease && park()) return std::nullopt;
    multi->watch(gateway, !queued.empty() || outputHeld);
    const bool timed = idle && (mayPark || holdsBuffers());
    multi->waitAndAct(moreToRead ? std::chrono::milliseconds(0)
                      : timed    ? std::max(std::chrono::milliseconds(0),
                                            std::chrono::ceil<std::chrono::milliseconds>(kIdleRelease - idleFor))
                                 : kIdleWait);
    readable = moreToRead || multi->watchedReadable();
    writable = multi->watchedWritable();
    collectFinished();
    queueReplies();
  }
  // Refusals of the last requests read go if the connection takes them now;
  // the rest is lost with the connection, which the run closes.
  queueReplies();
  const auto now = std::chrono::steady_clock::now();
  for (Queued& q : queued) retire(*q.reply, now);
  queued.clear();
  multi->watch(CURL_SOCKET_BAD);
  readBuffer.reset();
  return std::move(*ended);
}

std::optional<Error> ForwardingLoop::State::readGateway() {
  moreToRead = false;
  if (!readBuffer) readBuffer = std::make_unique_for_overwrite<char[]>(kReadPiece);
  for (std::size_t turn = 0; turn < kReadTurn;) {
    // Read until nothing is left: the connection may hold decrypted bytes
    // or whole records that the socket's readiness does not show.
    auto got = tc->conn().readAvailable(readBuffer.get(), kReadPiece);
    if (!got) return std::move(got.error());
    if (!*got) return std::nullopt;
    if (**got == 0) return frames.endOfStream();
    readAny = true;
    if (auto ended = takeFrames(std::string_view(readBuffer.get(), **got))) return ended;
    turn += **got;
  }
  moreToRead = true;
  return std::nullopt;
}

std::optional<Error> ForwardingLoop::State::takeFrames(std::string_view bytes) {
  while (!bytes.empty()) {
    bytes.remove_prefix(frames.feed(bytes));
    if (!frames.ready()) break;  // it took every byte
    auto m = frames.take();
    if (!m) return std::move(m.error());
    if (m->Type == "request") process(*m, reserveRequestBody(budget, *m));
  }
  return std::nullopt;
}

void ForwardingLoop::State::releaseBuffers() {
  frameBuffers.release();
  readBuffer.reset();
  // A burst leaves up to kMaxSpareHandles handles of several KiB each, which
  // a parked tunnel would otherwise keep for as long as it is idle.
  for (CURL* h : spare) curl_easy_cleanup(h);
  spare.clear();
  // Hand the freed pages of the burst back to the system: the allocator
  // keeps them otherwise, and an idle agent should be small again.
  sys::returnFreeMemory();
}

void ForwardingLoop::State::process(message& m, std::optional<BodyBudget::Reservation> body) {
  auto reply = std::make_unique<ReplyTransfer>(std::move(m.RequestID), frameBuffers, budget);
  Result<LocalRequest> request = stopped  ? fail(std::string(kConnectionClosing))
                                 : !body ? fail(budget.refuse())
                                         : buildLocalRequest(*target, m);
  if (observer) reply->noteRequest(std::move(m.Method), std::move(m.Path), request ? request->body.size() : 0);
  m = message{};  // the Base64 body is decoded: let it go before the transfer
  if (!request) {
    reply->refuse(request.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  reply->request = std::move(*request);
  reply->keepRequestBody(std::move(*body));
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
  if (auto prepared = reply->prepare(h, reply->request, timeout, &origins); !prepared) {
    curl_easy_reset(h);  // it may point into this request
    recycle(h);
    reply->refuse(prepared.error().message());
    ready.push_back(std::move(reply));
    return;
  }
  if (const CURLMcode rc = multi->add(h); rc != CURLM_OK) {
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
  while (const auto ended = multi->nextEnded()) {
    CURL* h = ended->handle;
    char* priv = nullptr;
    curl_easy_getinfo(h, CURLINFO_PRIVATE, &priv);
    std::unique_ptr<ReplyTransfer> reply(static_cast<ReplyTransfer*>(reinterpret_cast<LocalTransfer*>(priv)));
    --inFlight;
    reply->complete(reply->finish(h, ended->result));
    reply->dropRequestBody();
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
  for (auto& reply : ready) retire(*reply, written);
  ready.clear();
}

void ForwardingLoop::State::queueReplies() {
  if (ready.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  for (auto& reply : ready) {
    // A reply beyond the frame limit is lost: the gateway hears nothing for it.
    auto frame = reply->frame();
    if (!frame || sendFailed) {
      retire(*reply, now);
      continue;
    }
    queued.push_back({std::move(reply), *frame});
  }
  ready.clear();
  // Replies completed together leave in one write; behind a full socket
  // they wait for it to become writable.
  if (!sendBlocked) sendQueued();
}

void ForwardingLoop::State::sendQueued() {
  sendBlocked = false;
  for (;;) {
    readyFrames.clear();
    for (const Queued& q : queued) {
      if (readyFrames.size() == kFramesPerWrite) break;
      readyFrames.push_back(readyFrames.empty() ? q.frame.substr(queuedTaken) : q.frame);
    }
    if (readyFrames.empty() && !tc->conn().outputHeld()) return;
    auto progress = tc->conn().writeAvailable(readyFrames);
    const auto now = std::chrono::steady_clock::now();
    if (!progress) {
      // The connection is gone; its run is ending, and the replies with it.
      sendFailed = true;
      for (Queued& q : queued) retire(*q.reply, now);
      queued.clear();
      queuedTaken = 0;
      return;
    }
    std::size_t taken = progress->taken;
    while (!queued.empty() && taken >= queued.front().frame.size() - queuedTaken) {
      taken -= queued.front().frame.size() - queuedTaken;
      queuedTaken = 0;
      retire(*queued.front().reply, now);
      queued.pop_front();
    }
    queuedTaken += taken;
    if (progress->full) {
      sendBlocked = true;
      return;
    }
    if (readyFrames.empty()) return;  // what was held has gone
  }
}

void ForwardingLoop::State::retire(ReplyTransfer& reply, std::chrono::steady_clock::time_point written) {
  frameBuffers.give(reply.takeBuffer());
  if (observer) observer->relayed(reply.takeRecord(written));
}

void ForwardingLoop::State::stopForwarding() noexcept {
  bool handedBack = false;
  {
    std::lock_guard lock(mu);
    stopped = true;
    handedBack = parked;
  }
  Parking* parking = handedBack ? nullptr : Parking::shared();
  if (parking == nullptr) {
    // Handed back idle, nothing is left to answer. (Without a parking for
    // the window's timer, the window is not kept.)
    tc->conn().close();
    return;
  }
  multi->wake();
  try {
    parking->parkUntil(std::chrono::steady_clock::now() + kAnswerWindow, {}, [weak = self](bool) {
      if (auto state = weak.lock()) state->endWindow();
    });
  } catch (...) {
    tc->conn().close();  // out of memory: no window
  }
}

void ForwardingLoop::State::endWindow() noexcept {
  windowOver = true;
  tc->conn().close();
  multi->wake();
}

Error ForwardingLoop::State::closeConnection() {
  tc->conn().close();
  // As when a stop closes the connection under a read.
  char byte = 0;
  auto read = tc->conn().readAvailable(&byte, 1);
  if (!read) return std::move(read.error());
  return Error("use of closed network connection");
}

bool ForwardingLoop::State::park() {
  std::lock_guard lock(mu);
  if (stopped) return false;
  parked = true;
  return true;
}

void ForwardingLoop::State::recycle(CURL* h) {
  if (spare.size() >= kMaxSpareHandles) {
    curl_easy_cleanup(h);
    return;
  }
  spare.push_back(h);
}

}  // namespace vortlin
