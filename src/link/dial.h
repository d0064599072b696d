// Connecting to the gateway: plain TCP, or TCP and TLS 1.3, on this system's
// engine (link/transport.h). The direct engine resolves and connects on a
// short-lived io_context run by the calling thread, and (for TLS) handshakes
// on the calling thread; nothing runs on after it returns, not even
// Boost.Asio's resolver thread. The Boost.Asio engine runs all of it on the
// new connection's I/O thread while the caller waits.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/net_conn.h"

namespace vortlin {

// Plain TCP connect within `timeout`, abandoned as soon as `stop` is requested.
// Keep-alive: first probe after 30 s idle, then every 15 s, 9 probes.
Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop);

// TCP connect and a TLS 1.3-only handshake, together within `timeout`; not
// cancellable. The peer's certificate is verified against the machine's
// trusted roots (which include SSL_CERT_FILE / SSL_CERT_DIR) for `serverName`
// (a DNS name, sent as SNI, or an IP address). Verification is never switched
// off. The trusted roots are loaded once and shared by all gateway
// connections; they are read again when SSL_CERT_FILE or SSL_CERT_DIR change,
// once every connection using them has ended, or for connections made 10
// minutes later (see link/gateway_tls.h).
Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout);

// A socket opened elsewhere (ConnectedSocket, link/net_conn.h), handed over
// whole: from the call on the returned connection owns it, and a failed call
// has closed it.

// A plain connection on `socket`, as dialTCP makes one.
Result<std::shared_ptr<NetConn>> adoptTCP(ConnectedSocket socket);

// The TLS 1.3-only handshake of dialTLS on `socket`, within `timeout`, with
// the same checks of the gateway's certificate against `serverName`.
// REQUIRES: nothing has been read from or written to `socket` since it opened.
Result<std::shared_ptr<NetConn>> adoptTLS(ConnectedSocket socket, std::string_view serverName,
                                          std::chrono::milliseconds timeout);

}  // namespace vortlin
