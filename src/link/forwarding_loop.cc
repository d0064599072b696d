#include "link/forwarding_loop.h"

#include <utility>

#include "link/forwarding_state.h"
#include "sys/socket_poll.h"

namespace vortlin {
namespace {

constexpr long kMaxIdleConnections = 100;

// Where nobody parks an idle reading loop, its thread waits here until the
// connection is readable, hung up or failed (a stop closes it).
void waitForConnection(sys::SocketHandle s) {
  sys::SocketPollSet poll;
  poll.add(s, true, false);
  while (poll.wait(std::chrono::milliseconds(-1)) <= 0) {
  }
}

}  // namespace

Result<std::shared_ptr<ForwardingLoop::State>> ForwardingLoop::openState(std::shared_ptr<tunnelConn> tc,
                                                                         std::shared_ptr<const LocalTarget> target,
                                                                         std::chrono::milliseconds timeout,
                                                                         std::shared_ptr<TunnelObserver> observer,
                                                                         std::stop_token stop, BodyBudget& budget) {
  // Requests beyond the connection budget wait in libcurl's queue, their
  // time limit running.
  auto multi = TransferMulti::open(connectionBudget(), kMaxIdleConnections);
  if (!multi) return fail(kCannotStartForwarding + multi.error().message());
  auto state = std::make_shared<State>(std::move(tc), std::move(target), timeout, std::move(*multi),
                                       std::move(observer), budget);
  state->self = state;
  // A stop requested already is handled here and now.
  state->onStop.emplace(std::move(stop), State::OnStop{state.get()});
  return state;
}

ForwardingLoop::ForwardingLoop(std::shared_ptr<State> s) : s_(std::move(s)) {}

ForwardingLoop::~ForwardingLoop() { finish(); }

ForwardingLoop::Served ForwardingLoop::serveUntilIdle(std::shared_ptr<tunnelConn> tc,
                                                      std::shared_ptr<const LocalTarget> target,
                                                      std::chrono::milliseconds timeout,
                                                      std::shared_ptr<TunnelObserver> observer, std::stop_token stop,
                                                      BodyBudget& budget) {
  auto opened = openState(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  if (!opened) return std::move(opened.error());
  // The one place the mode is chosen: by what the connection offers.
  if ((*opened)->tc->conn().readinessSocket()) return serveReading(std::move(*opened));
  return serveHandingOver(std::move(*opened));
}

Error ForwardingLoop::serve(std::shared_ptr<tunnelConn> tc, std::shared_ptr<const LocalTarget> target,
                            std::chrono::milliseconds timeout, std::shared_ptr<TunnelObserver> observer,
                            std::stop_token stop, BodyBudget& budget) {
  Served served =
      serveUntilIdle(std::move(tc), std::move(target), timeout, std::move(observer), std::move(stop), budget);
  while (auto* idle = std::get_if<Idle>(&served)) {
    waitForConnection(idle->socket());
    served = idle->resume();
  }
  return std::get<Error>(std::move(served));
}

}  // namespace vortlin
