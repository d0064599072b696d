#include "link_server/listener.h"

#include <atomic>
#include <optional>

#include "link/io_thread.h"
#include "link/tcp_socket.h"
#include "link/transport.h"
#include "link_server/acceptor.h"

namespace vortlin {

namespace asio = boost::asio;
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
  auto conn = newTransport();
  ListenerState& s = *s_;
  asio::io_context& home = conn->acceptOn(s.io.ioc);
  using R = std::pair<error_code, std::optional<tcp::socket>>;
  R r = s.io.run<R>([&](auto done) {
    if (s.closed) return done(R{asio::error::operation_aborted, std::nullopt});
    s.acceptor.async_accept(home, [done](error_code ec, tcp::socket socket) {
      done(R{ec, ec ? std::nullopt : std::optional<tcp::socket>(std::move(socket))});
    });
  });
  if (r.first) {
    if (s.closed) return fail("accept: use of closed listener");
    return fail("accept: " + r.first.message());
  }
  if (const error_code ec = conn->accepted(std::move(*r.second))) return fail("accept: " + ec.message());
  return conn;
}

Result<> Listener::handshakeAsServer(NetConn& conn, const TLSServerContext& tls, std::chrono::milliseconds timeout) {
  // Every NetConn is a Transport (link/net_conn.h).
  error_code ec = static_cast<Transport&>(conn).handshakeAsServer(tls.context(), timeout);
  // Reported as under Boost.Asio, where the time limit closes the socket under the handshake.
  if (ec == asio::error::timed_out) ec = asio::error::operation_aborted;
  if (ec) return fail("tls handshake with " + conn.remoteAddress() + ": " + ec.message());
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
