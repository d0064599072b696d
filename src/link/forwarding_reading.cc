// The reading mode of the forwarding loop (see the map in
// link/forwarding_loop.h): the loop's thread reads the gateway connection
// itself, in the same wait as the transfers' sockets, and writes the replies
// without waiting; an idle loop is handed back.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "base/detached_thread.h"
#include "link/forwarding_state.h"

namespace vortlin {
namespace {

// Bytes of the gateway connection read at a time, and at most in one turn of
// the loop before the transfers and replies get theirs.
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kReadTurn = 256 * 1024;
// Reply frames offered to the connection in one write at most.
constexpr std::size_t kFramesPerWrite = 64;

}  // namespace

sys::SocketHandle ForwardingLoop::Idle::socket() const noexcept { return *s_->tc->conn().readinessSocket(); }

ForwardingLoop::Served ForwardingLoop::Idle::resume() { return serveReading(std::move(s_)); }

ForwardingLoop::Served ForwardingLoop::serveReading(std::shared_ptr<State> state) {
  std::optional<Error> served = state->readingLoop();
  if (!served) return Idle(std::move(state));
  Error ended = std::move(*served);
  {
    std::lock_guard lock(state->mu);
    state->finishing = true;
  }
  if (state->inFlight == 0) return ended;
  // The run returns now, so that its caller can reconnect; the transfers in
  // flight are not cancelled: they finish in the hand-over loop, with
  // nothing more to come, on a thread of their own. Without a thread for
  // them, they are waited for.
  if (auto started = startDetached([state] { state->handOverLoop(); }); !started) state->handOverLoop();
  return ended;
}

std::optional<Error> ForwardingLoop::State::readingLoop() {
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
    if (idle && idleFor >= kIdleRelease && park()) return std::nullopt;
    multi->watch(gateway, !queued.empty() || outputHeld);
    multi->waitAndAct(moreToRead ? std::chrono::milliseconds(0)
                      : idle     ? std::max(std::chrono::milliseconds(0),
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

}  // namespace vortlin
