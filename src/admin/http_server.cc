#include "admin/http_server.h"

#include <cerrno>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include "admin/http_server_state.h"
#include "admin/http_session.h"
#include "base/detached_thread.h"
#include "base/log.h"

namespace vortlin::admin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Accept failures that pass (descriptor or memory shortage, a connection
// aborted before it was taken): wait a little and accept again.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

void HttpServer::State::startAccept() {
  // Stays true while an accept or a retry wait is pending. beginShutdown relies on it to know
  // whether a callback is still to come that will release serve().
  accepting = true;
  acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void HttpServer::State::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (shuttingDown) {
    accepting = false;
    setServed({});
    return;
  }
  if (ec) {
    if (isTemporaryAcceptError(ec)) {
      acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
      log::line("admin: accept error: " + ec.message() + "; retrying in " + std::to_string(acceptDelay.count()) + "ms");
      acceptRetry.expires_after(acceptDelay);
      acceptRetry.async_wait([self = shared_from_this()](const boost::system::error_code& wec) {
        if (wec || self->shuttingDown) {
          self->accepting = false;
          self->setServed({});
          return;
        }
        self->startAccept();
      });
      return;
    }
    accepting = false;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    setServed(fail("accept tcp " + address + ": " + ec.message()));
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  std::make_shared<HttpSession>(shared_from_this(), std::move(socket))->start();
  startAccept();
}

// Returns strong references gathered under mu, so callers can close sessions after the lock is
// released and none is destroyed during their loop.
std::vector<std::shared_ptr<HttpSession>> HttpServer::State::liveSessions() {
  std::vector<std::shared_ptr<HttpSession>> live;
  std::lock_guard lock(mu);
  for (auto& [raw, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::State::beginShutdown() {
  if (shutdownBegun) return;
  shutdownBegun = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  // With an accept or retry pending, the close or cancel above makes its callback release serve();
  // otherwise nobody else would, so it is done here.
  if (!accepting) setServed({});
  for (const auto& s : liveSessions()) s->closeIfIdle();
  pollShutdown(std::chrono::steady_clock::now() + options.shutdownGrace, std::chrono::milliseconds(1));
  keepRunning.reset();
}

// Checks with a growing interval whether every connection has ended; at the
// deadline closes those that have not. Ends as soon as none is left, so the
// I/O thread does not linger for the whole grace.
void HttpServer::State::pollShutdown(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds interval) {
  // The interval runs 1, 2, 4 and so on to 64, then 100 ms, so the deadline may be overrun by
  // about one interval.
  graceTimer.expires_after(interval);
  graceTimer.async_wait([self = shared_from_this(), deadline, interval](const boost::system::error_code&) {
    const auto live = self->liveSessions();
    if (live.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& s : live) s->close();
      return;
    }
    self->pollShutdown(deadline, std::min(interval * 2, std::chrono::milliseconds(100)));
  });
}

void HttpServer::State::setServed(Result<> result) {
  // Several shutdown paths can get here, and setting a promise twice throws; the first result
  // wins.
  if (servedSet) return;
  servedSet = true;
  served.set_value(std::move(result));
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address, std::shared_ptr<const Router> router,
                                                       HttpServerOptions options) {
  auto where = resolveListenAddress(address);
  if (!where) return fail(where.error());

  auto state = std::make_shared<State>(std::move(router), options);
  state->address = std::string(address);
  const std::string prefix = "listen tcp " + state->address + ": ";
  boost::system::error_code ec;
  tcp::endpoint endpoint = where->endpoint;
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec && where->anyHost) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec = {};
    state->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(prefix + "socket: " + ec.message());
  if (endpoint.protocol() == tcp::v6() && where->anyHost) {
    state->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail(prefix + "bind: " + ec.message());
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + "listen: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();

  if (auto started = startDetached([state] {
        state->io.run();
        state->stoppedPromise.set_value();
      });
      !started) {
    return fail(prefix + started.error().message());
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { shutdown(); }

unsigned short HttpServer::port() const noexcept { return state_->port; }

Result<> HttpServer::serve() {
  auto done = state_->served.get_future();
  // Posted so that accepting starts on the I/O thread. If shutdown() came first, serve() still
  // returns success: either this callback sets the result or beginShutdown already has.
  asio::post(state_->io, [state = state_] {
    if (state->shuttingDown) {
      state->setServed({});
      return;
    }
    state->startAccept();
  });
  return done.get();
}

void HttpServer::shutdown() {
  // The exchange lets only the first caller post the teardown. The flag is set before posting, so
  // callbacks already queued see it too.
  if (state_->shuttingDown.exchange(true)) return;
  asio::post(state_->io, [state = state_] { state->beginShutdown(); });
}

bool HttpServer::waitStopped(std::chrono::milliseconds timeout) const {
  return state_->stopped.wait_for(timeout) == std::future_status::ready;
}

}  // namespace vortlin::admin
