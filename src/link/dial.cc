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

// Resolves and connects `socket` (and, when `tls` is given, runs the client
// handshake on it) within `timeout`, abandoned when `stop` is requested.
// Sets `peer` on success. The handlers run on `ioc`'s thread: with `runHere`
// that is the calling thread, for as long as the call lasts; otherwise the
// connection's I/O thread.
ConnectResult connectWithin(asio::io_context& ioc, bool runHere, tcp::socket& socket,
                            ssl::stream<tcp::socket>* tls, std::string& peer, const std::string& host,
                            const std::string& port, std::chrono::milliseconds timeout,
                            const std::stop_token* stop) {
  auto st = std::make_shared<ConnectState>(ioc);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::promise<ConnectResult> promise;
  auto future = promise.get_future();
  auto finish = [st, &promise](error_code ec) {
    if (st->finished) return;
    st->finished = true;
    st->timer.cancel();
    promise.set_value({ec, st->outcome});
  };
  auto abandon = [st, &socket](Outcome why) {
    if (st->finished) return;
    st->outcome = why;
    st->resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  };
  asio::post(ioc, [&, st, finish, abandon] {
    st->timer.expires_after(timeout);
    st->timer.async_wait([abandon](error_code ec) {
      if (!ec) abandon(Outcome::TimedOut);
    });
    st->resolver.async_resolve(host, port, [&, st, finish](error_code ec, tcp::resolver::results_type results) {
      if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
      asio::async_connect(socket, results, [&, st, finish](error_code ec, const tcp::endpoint& ep) {
        if (ec || st->finished) return finish(ec ? ec : asio::error::operation_aborted);
        peer = endpointText(ep);
        tuneSocket(socket);
        if (tls == nullptr) return finish({});
        tls->async_handshake(ssl::stream_base::client, [finish](error_code ec) { finish(ec); });
      });
    });
  });
  if (stop != nullptr) {
    onStop.emplace(*stop, [&ioc, abandon] { asio::post(ioc, [abandon] { abandon(Outcome::Canceled); }); });
  }
  if (runHere) {
    // Only until the outcome is known: a resolve that was abandoned is
    // waited for when `ioc` goes.
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready && ioc.run_one() > 0) {
    }
  }
  ConnectResult r = future.get();
  onStop.reset();  // after this no cancellation is posted any more
  return r;
}

// Where the calling threads do the I/O: connects on a short-lived io_context
// run by the calling thread, then takes the descriptor from Boost.Asio into
// `s`. No thread is left behind, not even the resolver's (which lives as long
// as the io_context that resolved).
ConnectResult connectDirect(NetConnState& s, const std::string& host, const std::string& port,
                            std::chrono::milliseconds timeout, const std::stop_token* stop) {
  asio::io_context ioc(1);
  tcp::socket socket(ioc);
  ConnectResult r = connectWithin(ioc, true, socket, nullptr, s.peer, host, port, timeout, stop);
  if (r.outcome == Outcome::Done && !r.ec) s.direct = socket.release(r.ec);
  return r;
}

// Elsewhere: on the connection's own I/O thread, which stays to serve it.
ConnectResult connectOnIoThread(NetConnState& s, const std::string& host, const std::string& port,
                                std::chrono::milliseconds timeout, const std::stop_token* stop) {
  ssl::stream<tcp::socket>* tls = s.tls ? &*s.tls : nullptr;
  return connectWithin(s.io->ioc, false, s.socket(), tls, s.peer, host, port, timeout, stop);
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop) {
  const auto hp = splitHostPort(address, PortIs::Required);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  if (!hp) return fail(prefix + hp.error().message());
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  if (stop.stop_requested()) return fail(prefix + "operation was canceled");
  const std::string host(hp->host), port(hp->port);
  ConnectResult r;
  if (sys::directSocketIO()) {
    r = connectDirect(s, host, port, timeout, &stop);
  } else {
    s.io = std::make_unique<IoThread>();
    s.plain.emplace(s.io->ioc);
    r = connectOnIoThread(s, host, port, timeout, &stop);
  }
  if (r.outcome == Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.outcome == Outcome::Canceled) return fail(prefix + "operation was canceled");
  if (r.ec) return fail(prefix + r.ec.message());
  return conn;
}

namespace {

// Puts a socket opened elsewhere under `s`: its own descriptor where the
// calling threads do the I/O, else an I/O thread's socket. Closes it on failure.
error_code adoptSocket(NetConnState& s, const ConnectedSocket& socket, bool tls) {
  s.peer = socket.peer;
  if (sys::directSocketIO()) {
    s.direct = socket.handle;
    sys::tuneTCP(socket.handle);
    return {};
  }
  s.io = std::make_unique<IoThread>();
  if (tls) {
    s.tls.emplace(s.io->ioc, *s.tlsContext);
  } else {
    s.plain.emplace(s.io->ioc);
  }
  const error_code ec = s.io->run<error_code>([&](auto done) {
    error_code ec;
    s.socket().assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.handle, ec);
    done(ec);
  });
  if (ec) {
    sys::closeSocket(socket.handle);
  } else {
    tuneSocket(s.socket());
  }
  return ec;
}

// The client side of the TLS handshake on the connection's I/O thread within
// `timeout`; cut short by the time limit it reports timed_out.
error_code clientHandshakeWithin(NetConnState& s, std::chrono::milliseconds timeout) {
  return s.io->run<error_code>([&](auto done) {
    auto timer = std::make_shared<asio::steady_timer>(s.io->ioc, timeout);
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

// A new connection on the shared gateway client context; its TLS starts
// once the socket is connected (startDirectTLS) or with the stream
// (startAsioTLS), each accepting only a certificate for `name`.
struct TLSSetup {
  std::shared_ptr<NetConn> conn;
  NetConnState* state;
};

TLSSetup newTLSConn() {
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  s.tlsContext = gatewayClientContext();
  return {std::move(conn), &s};
}

SSL* startDirectTLS(NetConnState& s, const std::string& name) {
  SSL* ssl = SSL_new(s.tlsContext->native_handle());
  requirePeerName(ssl, name);
  s.directTLS = std::make_unique<TLSSocket>(ssl, *s.direct);
  return ssl;
}

SSL* startAsioTLS(NetConnState& s, const std::string& name) {
  SSL* ssl = s.tls->native_handle();
  requirePeerName(ssl, name);
  return ssl;
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  const auto hp = splitHostPort(address, PortIs::Required);
  if (!hp) return fail(prefix + hp.error().message());
  auto name = gatewayNameToCheck(serverName);
  if (!name) return fail(std::move(name.error()));

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto [conn, state] = newTLSConn();
  SSL* ssl = nullptr;  // set with the TLS stream below
  NetConnState& s = *state;
  const std::string host(hp->host), port(hp->port);
  ConnectResult r;
  if (sys::directSocketIO()) {
    r = connectDirect(s, host, port, timeout, nullptr);
    if (r.outcome == Outcome::Done && !r.ec) {
      ssl = startDirectTLS(s, *name);
      r.ec = s.directTLS->handshake(TLSSocket::Role::Client, deadline);
      if (r.ec == asio::error::timed_out) r.outcome = Outcome::TimedOut;
    }
  } else {
    s.io = std::make_unique<IoThread>();
    s.tls.emplace(s.io->ioc, *s.tlsContext);
    ssl = startAsioTLS(s, *name);
    r = connectOnIoThread(s, host, port, timeout, nullptr);
  }
  if (r.outcome == Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.ec) {
    if (isTLSFailure(r.ec)) return fail("tls: " + tlsErrorText(r.ec, ssl));
    return fail(prefix + r.ec.message());
  }
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTCP(ConnectedSocket socket) {
  auto conn = NetConnAccess::make();
  NetConnState& s = NetConnAccess::state(*conn);
  if (const error_code ec = adoptSocket(s, socket, false)) return fail("tcp " + socket.peer + ": " + ec.message());
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTLS(ConnectedSocket socket, std::string_view serverName,
                                          std::chrono::milliseconds timeout) {
  auto name = gatewayNameToCheck(serverName);
  if (!name) {
    sys::closeSocket(socket.handle);
    return fail(std::move(name.error()));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto [conn, state] = newTLSConn();
  SSL* ssl = nullptr;  // set with the TLS stream below
  NetConnState& s = *state;
  if (const error_code ec = adoptSocket(s, socket, true)) return fail("tcp " + socket.peer + ": " + ec.message());
  error_code ec;
  if (s.direct) {
    ssl = startDirectTLS(s, *name);
    ec = s.directTLS->handshake(TLSSocket::Role::Client, deadline);
  } else {
    ssl = startAsioTLS(s, *name);
    ec = clientHandshakeWithin(s, timeout);
  }
  if (ec == asio::error::timed_out) return fail("tls " + socket.peer + ": i/o timeout");
  if (ec) {
    if (isTLSFailure(ec)) return fail("tls: " + tlsErrorText(ec, ssl));
    return fail("tls " + socket.peer + ": " + ec.message());
  }
  return conn;
}

}  // namespace vortlin
