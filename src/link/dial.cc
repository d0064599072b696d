#include "link/dial.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "base/host_port.h"
#include "link/gateway_tls.h"
#include "link/net_conn_state.h"
#include "link/tcp_socket.h"
#include "sys/socket_close.h"
#include "sys/socket_io.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

enum class Outcome { Done, TimedOut, Canceled };

// Shared by the handlers of one connect; they may outlive the waiting caller's frame.
struct ConnectState {
  explicit ConnectState(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool finished = false;
  Outcome outcome = Outcome::Done;
};

struct ConnectResult {
  error_code ec;
  Outcome outcome = Outcome::Done;
};

// Resolves and connects `socket` (and, when tls is set, runs the client
// handshake) within `timeout`. Runs on the connection's I/O thread.
ConnectResult connectOnIoThread(NetConnState& s, const std::string& host, const std::string& port,
                                std::chrono::milliseconds timeout, const std::stop_token* stop) {
  auto st = std::make_shared<ConnectState>(s.io.ioc);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::promise<ConnectResult> promise;
  auto future = promise.get_future();
  auto finish = [st, &promise](error_code ec) {
    if (st->finished) return;
    st->finished = true;
    st->timer.cancel();
    promise.set_value({ec, st->outcome});
  };
  auto abandon = [st, &s](Outcome why) {
    if (st->finished) return;
    st->outcome = why;
    st->resolver.cancel();
    error_code ignored;
    s.socket().close(ignored);
  };
  asio::post(s.io.ioc, [&, st, finish, abandon] {
    st->timer.expires_after(timeout);
    st->timer.async_wait([abandon](error_code ec) {
      if (!ec) abandon(Outcome::TimedOut);
    });
    st->resolver.async_resolve(host, port, [&, st, finish](error_code ec, tcp::resolver::results_type results) {
      if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
      asio::async_connect(s.socket(), results, [&, st, finish](error_code ec, const tcp::endpoint& ep) {
        if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
        s.peer = endpointText(ep);
        tuneSocket(s.socket());
        if (!s.tls) return finish({});
        s.tls->async_handshake(ssl::stream_base::client, [finish](error_code ec) { finish(ec); });
      });
    });
  });
  if (stop != nullptr) {
    onStop.emplace(*stop, [&s, abandon] { asio::post(s.io.ioc, [abandon] { abandon(Outcome::Canceled); }); });
  }
  ConnectResult r = future.get();
  onStop.reset();  // after this no cancellation is posted any more
  return r;
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop) {
  const auto hp = splitHostPort(address, PortIs::Required);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  if (!hp) return fail(prefix + hp.error().message());
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.plain.emplace(s.io.ioc);
  if (stop.stop_requested()) return fail(prefix + "operation was canceled");
  const ConnectResult r = connectOnIoThread(s, std::string(hp->host), std::string(hp->port), timeout, &stop);
  if (r.outcome == Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.outcome == Outcome::Canceled) return fail(prefix + "operation was canceled");
  if (r.ec) return fail(prefix + r.ec.message());
  if (sys::directSocketIO()) {
    // Reads and writes now run on the caller's thread (see NetConn). The
    // idle I/O thread would still be woken by the reactor for every arrival
    // on the socket, so it ends here.
    s.io.join();
  }
  return conn;
}

namespace {

// Puts a socket opened elsewhere under `s`'s I/O thread; closes it on failure.
error_code adoptSocket(NetConnState& s, tcp::socket& into, const ConnectedSocket& socket) {
  const error_code ec = s.io.run<error_code>([&](auto done) {
    error_code ec;
    into.assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.handle, ec);
    done(ec);
  });
  if (ec) {
    sys::closeSocket(socket.handle);
  } else {
    s.peer = socket.peer;
    tuneSocket(into);
  }
  return ec;
}

// The client side of the TLS handshake on `s` within `timeout`, on the
// connection's I/O thread; cut short by the time limit it reports timed_out.
error_code clientHandshakeWithin(NetConnState& s, std::chrono::milliseconds timeout) {
  return s.io.run<error_code>([&](auto done) {
    auto timer = std::make_shared<asio::steady_timer>(s.io.ioc, timeout);
    auto finished = std::make_shared<bool>(false);
    auto expired = std::make_shared<bool>(false);
    timer->async_wait([&s, finished, expired](error_code ec) {
      if (ec || *finished) return;
      *expired = true;
      error_code ignored;
      s.socket().close(ignored);
    });
    s.tls->async_handshake(ssl::stream_base::client, [done, timer, finished, expired](error_code ec) {
      *finished = true;
      timer->cancel();
      done(*expired ? error_code(asio::error::timed_out) : ec);
    });
  });
}

bool isTLSFailure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated;
}

// A connection with a TLS stream on the shared gateway context that will
// accept only a certificate for `name`; the socket under it is still closed.
struct NewTLSConn {
  std::shared_ptr<NetConn> conn;
  NetConnState* state;
  SSL* ssl;
};
NewTLSConn newTLSConn(const std::string& name) {
  const std::shared_ptr<ssl::context> ctx = gatewayClientContext();
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.tlsContext = ctx;
  s.tls.emplace(s.io.ioc, *ctx);
  SSL* ssl = s.tls->native_handle();
  requirePeerName(ssl, name);
  return {std::move(conn), &s, ssl};
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout) {
  const auto hp = splitHostPort(address, PortIs::Required);
  if (!hp) return fail("dial tcp " + std::string(address) + ": " + hp.error().message());
  auto name = gatewayNameToCheck(serverName);
  if (!name) return fail(std::move(name.error()));

  auto [conn, state, ssl] = newTLSConn(*name);
  NetConnState& s = *state;
  const ConnectResult r = connectOnIoThread(s, std::string(hp->host), std::string(hp->port), timeout, nullptr);
  if (r.outcome == Outcome::TimedOut) return fail("dial tcp " + std::string(address) + ": i/o timeout");
  if (r.ec) {
    if (isTLSFailure(r.ec)) return fail("tls: " + tlsErrorText(r.ec, ssl));
    return fail("dial tcp " + std::string(address) + ": " + r.ec.message());
  }
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTCP(ConnectedSocket socket) {
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.plain.emplace(s.io.ioc);
  if (const error_code ec = adoptSocket(s, *s.plain, socket)) return fail("tcp " + socket.peer + ": " + ec.message());
  if (sys::directSocketIO()) s.io.join();  // as after dialTCP
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTLS(ConnectedSocket socket, std::string_view serverName,
                                          std::chrono::milliseconds timeout) {
  auto name = gatewayNameToCheck(serverName);
  if (!name) {
    sys::closeSocket(socket.handle);
    return fail(std::move(name.error()));
  }
  auto [conn, state, ssl] = newTLSConn(*name);
  NetConnState& s = *state;
  if (const error_code ec = adoptSocket(s, s.tls->next_layer(), socket)) {
    return fail("tcp " + socket.peer + ": " + ec.message());
  }
  const error_code ec = clientHandshakeWithin(s, timeout);
  if (ec == asio::error::timed_out) return fail("tls " + socket.peer + ": i/o timeout");
  if (ec) {
    if (isTLSFailure(ec)) return fail("tls: " + tlsErrorText(ec, ssl));
    return fail("tls " + socket.peer + ": " + ec.message());
  }
  return conn;
}

}  // namespace vortlin
