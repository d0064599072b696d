/*
 * Accepts gateway connections and runs the server side of their TLS handshake, as blocking calls
 * over asynchronous Boost.Asio work. The acceptor is used through the listener's own I/O thread.
 * An accepted socket takes one of two forms: a bare descriptor on which the calling threads do the
 * I/O, or an Asio socket with an I/O thread of its own. handshakeAsServer() follows whichever form
 * accept() stored in the connection's state.
 */
#include "link_server/listener.h"

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <optional>

#include "link/io_thread.h"
#include "link/net_conn_state.h"
#include "link/tcp_socket.h"
#include "link_server/acceptor.h"
#include "sys/socket_io.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// The acceptor is built on io's context, so io is declared first and destroyed last.
struct ListenerState {
  IoThread io;
  tcp::acceptor acceptor{io.ioc};
  std::atomic<bool> closed{false};
};

Listener::Listener() : s_(std::make_unique<ListenerState>()) {}

Listener::~Listener() {
  close();
  // close() only posts its work, which uses the state behind s_, so the thread is joined before
  // that state goes.
  s_->io.join();
}

Result<std::unique_ptr<Listener>> Listener::listen(std::string_view address) {
  std::unique_ptr<Listener> l(new Listener());
  ListenerState& s = *l->s_;
  auto opened = s.io.run<Result<>>([&](auto done) { done(openAcceptor(s.acceptor, address)); });
  if (!opened) return fail(std::move(opened.error()));
  return l;
}

std::string Listener::address() const {
  error_code ec;
  return endpointText(s_->acceptor.local_endpoint(ec));
}

Result<std::shared_ptr<NetConn>> Listener::accept() {
  auto conn = NetConnAccess::make();
  NetConnState& cs = NetConnAccess::state(*conn);
  ListenerState& s = *s_;
  // Where the calling threads do the I/O, the connection's descriptor is
  // taken from Boost.Asio below; elsewhere its socket lives on an I/O thread of its own.
  const bool direct = sys::directSocketIO();
  if (!direct) cs.io = std::make_unique<IoThread>();
  asio::io_context& home = direct ? s.io.ioc : cs.io->ioc;
  using R = std::pair<error_code, std::optional<tcp::socket>>;
  R r = s.io.run<R>([&](auto done) {
    // close() sets the flag before posting the acceptor's close: a later accept ends here, and one
    // already waiting is cancelled by that close.
    if (s.closed) return done(R{asio::error::operation_aborted, std::nullopt});
    s.acceptor.async_accept(home, [done](error_code ec, tcp::socket socket) {
      done(R{ec, ec ? std::nullopt : std::optional<tcp::socket>(std::move(socket))});
    });
  });
  if (r.first) {
    if (s.closed) return fail("accept: use of closed listener");
    return fail("accept: " + r.first.message());
  }
  error_code ec;
  cs.peer = endpointText(r.second->remote_endpoint(ec));
  tuneSocket(*r.second);
  if (!direct) {
    cs.plain.emplace(std::move(*r.second));
    return conn;
  }
  // The descriptor leaves Asio's ownership here, so the temporary socket's destructor doesn't
  // close it.
  cs.direct = r.second->release(ec);
  if (ec) return fail("accept: " + ec.message());
  return conn;
}

Result<> Listener::handshakeAsServer(NetConn& conn, const TLSServerContext& tls, std::chrono::milliseconds timeout) {
  NetConnState& s = NetConnAccess::state(conn);
  auto ctx = tls.context();
  if (s.direct) {
    s.tlsContext = ctx;
    s.directTLS = std::make_unique<TLSSocket>(SSL_new(ctx->native_handle()), *s.direct);
    // The deadline is one point in time for the whole handshake, not a limit per read.
    error_code ec = s.directTLS->handshake(TLSSocket::Role::Server, std::chrono::steady_clock::now() + timeout);
    // Reported as under Boost.Asio, where the time limit closes the socket under the handshake.
    if (ec == asio::error::timed_out) ec = asio::error::operation_aborted;
    if (ec) return fail("tls handshake with " + s.peer + ": " + ec.message());
    return {};
  }
  const error_code ec = s.io->run<error_code>([&](auto done) {
    s.tlsContext = ctx;
    s.tls.emplace(std::move(*s.plain), *ctx);
    s.plain.reset();
    auto timer = std::make_shared<asio::steady_timer>(s.io->ioc, timeout);
    // cancel() can't recall a timer handler that is already queued with success; this flag stops
    // it from closing a connection whose handshake has just ended.
    auto finished = std::make_shared<bool>(false);
    timer->async_wait([&s, finished](error_code ec) {
      if (ec || *finished) return;
      error_code ignored;
      // Closing the socket makes the pending handshake complete with an error, so done is still
      // called from its handler.
      s.socket().close(ignored);
    });
    s.tls->async_handshake(ssl::stream_base::server, [done, timer, finished](error_code ec) {
      *finished = true;
      timer->cancel();
      done(ec);
    });
  });
  if (ec) return fail("tls handshake with " + s.peer + ": " + ec.message());
  return {};
}

void Listener::close() noexcept {
  ListenerState& s = *s_;
  // Only the first call posts the close, so the destructor may follow an explicit close().
  if (s.closed.exchange(true)) return;
  asio::post(s.io.ioc, [&s] {
    error_code ignored;
    s.acceptor.close(ignored);
  });
}

}  // namespace vortlin
