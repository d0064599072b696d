/*
 * Makes both ends of gateway connections on loopback. The constructor issues a certificate, loads
 * it into a TLS context and starts to listen; acceptOne() then takes the server's end on another
 * thread while dial() makes the client's end on the caller's.
 */
#include "support/gateway_listener.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "link/dial.h"

namespace vortlin::testing {

GatewayListener::GatewayListener() : ca_(dir_.path()), trust_("SSL_CERT_FILE", ca_.caFile()) {
  const CertFiles cert = ca_.issue("gateway", {"127.0.0.1"});
  auto ctx = TLSServerContext::load(cert.certFile, cert.keyFile);
  if (!ctx) throw std::runtime_error(ctx.error().message());
  serverContext_ = *ctx;
  // Port 0 lets the system choose a free port, which is why dial() asks address() for the real
  // one.
  auto l = Listener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  listener_ = std::move(*l);
}

std::future<Result<std::shared_ptr<NetConn>>> GatewayListener::acceptOne(bool tls, std::chrono::milliseconds limit) {
  return std::async(std::launch::async, [this, tls, limit]() -> Result<std::shared_ptr<NetConn>> {
    auto c = listener_->accept();
    if (!c || !tls) return c;
    // Runs on the accepting thread because each side of a handshake waits for the other, and the
    // caller is meanwhile inside dialTLS.
    if (auto r = Listener::handshakeAsServer(**c, *serverContext_, limit); !r) return fail(r.error().message());
    return c;
  });
}

Result<std::shared_ptr<NetConn>> GatewayListener::dial(bool tls) const {
  return tls ? dialTLS(address(), "127.0.0.1", kPatience) : dialTCP(address(), kPatience, {});
}

bool GatewayListener::connectionsHaveReadinessSocket() {
  auto accepted = acceptOne(false);
  auto dialled = dial(false);
  auto peer = accepted.get();
  if (!dialled || !peer) {
    ADD_FAILURE() << "no connection to ask: " << (!dialled ? dialled.error() : peer.error()).message();
    return false;
  }
  return (*dialled)->readinessSocket() && (*peer)->readinessSocket();
}

}  // namespace vortlin::testing
