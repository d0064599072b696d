#include "link/transport.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <future>
#include <optional>
#include <system_error>

#include "link/tcp_socket.h"
#include "sys/socket_io.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool transportIsDirect() noexcept { return sys::directSocketIO(); }

std::shared_ptr<Transport> newTransport() { return transportIsDirect() ? newDirectTransport() : newAsioTransport(); }

std::string Transport::closedText(const char* op) const {
  return std::string(op) + " " + peer_ + ": use of closed network connection";
}

std::string Transport::failureText(const char* op, int systemError) const {
  return std::string(op) + " " + peer_ + ": " + std::system_category().message(systemError);
}

Result<std::size_t> Transport::readOutcome(const error_code& ec, std::size_t got) const {
  if (!ec) return got;
  if (closed_) return fail(closedText("read"));
  // A peer that closes without a TLS close_notify has still ended the stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::size_t{0};
  return fail("read " + peer_ + ": " + ec.message());
}

Result<> Transport::writeOutcome(const error_code& ec) const {
  if (!ec) return {};
  if (closed_) return fail(closedText("write"));
  return fail("write " + peer_ + ": " + ec.message());
}

namespace {

// Shared by the handlers of one connect; they may outlive the waiting caller's frame.
struct ConnectState {
  explicit ConnectState(asio::io_context& ioc) : resolver(ioc), timer(ioc) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool finished = false;
  Transport::Outcome outcome = Transport::Outcome::Done;
};

}  // namespace

Transport::Connected Transport::resolveAndConnect(asio::io_context& ioc, bool runHere, tcp::socket& socket,
                                                  ssl::stream<tcp::socket>* tls, const std::string& host,
                                                  const std::string& port, std::chrono::milliseconds timeout,
                                                  const std::stop_token* stop) {
  auto st = std::make_shared<ConnectState>(ioc);
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  std::promise<Connected> promise;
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
        peer_ = endpointText(ep);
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
  Connected r = future.get();
  onStop.reset();  // after this no cancellation is posted any more
  return r;
}

}  // namespace vortlin
