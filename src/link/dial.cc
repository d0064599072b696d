#include "link/dial.h"

#include <boost/asio/ssl/error.hpp>
#include <string>

#include "base/host_port.h"
#include "link/gateway_tls.h"
#include "link/transport.h"
#include "sys/socket_close.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;

namespace {

bool isTLSFailure(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec == ssl::error::stream_truncated;
}

}  // namespace

Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop) {
  const auto hp = splitHostPort(address, PortIs::Required);
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  if (!hp) return fail(prefix + hp.error().message());
  if (stop.stop_requested()) return fail(prefix + "operation was canceled");
  auto conn = newTransport();
  const Transport::Connected r = conn->connect(std::string(hp->host), std::string(hp->port), timeout, &stop, nullptr);
  if (r.outcome == Transport::Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.outcome == Transport::Outcome::Canceled) return fail(prefix + "operation was canceled");
  if (r.ec) return fail(prefix + r.ec.message());
  return conn;
}

Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  const auto hp = splitHostPort(address, PortIs::Required);
  if (!hp) return fail(prefix + hp.error().message());
  auto name = gatewayNameToCheck(serverName);
  if (!name) return fail(std::move(name.error()));

  auto conn = newTransport();
  const Transport::ClientTLS tls{gatewayClientContext(), std::move(*name)};
  const Transport::Connected r = conn->connect(std::string(hp->host), std::string(hp->port), timeout, nullptr, &tls);
  if (r.outcome == Transport::Outcome::TimedOut) return fail(prefix + "i/o timeout");
  if (r.ec) {
    if (isTLSFailure(r.ec)) return fail("tls: " + tlsErrorText(r.ec, conn->tlsSession()));
    return fail(prefix + r.ec.message());
  }
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTCP(ConnectedSocket socket) {
  auto conn = newTransport();
  if (const error_code ec = conn->adopt(socket)) return fail("tcp " + socket.peer + ": " + ec.message());
  return conn;
}

Result<std::shared_ptr<NetConn>> adoptTLS(ConnectedSocket socket, std::string_view serverName,
                                          std::chrono::milliseconds timeout) {
  auto name = gatewayNameToCheck(serverName);
  if (!name) {
    sys::closeSocket(socket.handle);
    return fail(std::move(name.error()));
  }
  auto conn = newTransport();
  if (const error_code ec = conn->adopt(socket)) return fail("tcp " + socket.peer + ": " + ec.message());
  const error_code ec = conn->handshakeAsClient({gatewayClientContext(), std::move(*name)}, timeout);
  if (ec == asio::error::timed_out) return fail("tls " + socket.peer + ": i/o timeout");
  if (ec) {
    if (isTLSFailure(ec)) return fail("tls: " + tlsErrorText(ec, conn->tlsSession()));
    return fail("tls " + socket.peer + ": " + ec.message());
  }
  return conn;
}

}  // namespace vortlin
