// The hand-over mode of the forwarding loop (see the map in
// link/forwarding_loop.h): a reading thread hands each request over with
// submit(), and the loop's thread writes the replies, waiting until the
// connection took them.

#include <chrono>
#include <utility>
#include <vector>

#include "base/detached_thread.h"
#include "link/forwarding_state.h"
#include "link/frame.h"

namespace vortlin {

Result<std::unique_ptr<ForwardingLoop>> ForwardingLoop::start(std::shared_ptr<tunnelConn> tc,
                                                              std::shared_ptr<const LocalTarget> target,
                                                              std::chrono::milliseconds timeout,
                                                              std::shared_ptr<TunnelObserver> observer,
                                                              std::stop_token stop, BodyBudget& budget) {
  auto state = openState(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  if (!state) return fail(std::move(state.error()));
  return startHandOver(std::move(*state));
}

Result<std::unique_ptr<ForwardingLoop>> ForwardingLoop::startHandOver(std::shared_ptr<State> state) {
  // Detached: the thread owns the state and outlives the run when transfers
  // are still in flight.
  if (auto started = startDetached([state] { state->handOverLoop(); }); !started) {
    return fail(kCannotStartForwarding + started.error().message());
  }
  return std::unique_ptr<ForwardingLoop>(new ForwardingLoop(std::move(state)));
}

Error ForwardingLoop::serveHandingOver(std::shared_ptr<State> state) {
  const std::shared_ptr<tunnelConn> tc = state->tc;
  auto loop = startHandOver(std::move(state));
  if (!loop) return std::move(loop.error());
  // This thread reads; the loop's forwards. The loop's destruction at the
  // end lets it finish what is in flight.
  for (;;) {
    auto frame = readFrame(tc->reader());
    if (!frame) return std::move(frame.error());
    if (frame->Type != "request") continue;
    (*loop)->submit(std::move(*frame));
  }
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

void ForwardingLoop::State::handOverLoop() {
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

}  // namespace vortlin
