// The gateway's end of gateway connections on loopback, plain TCP or TLS,
// for tests in which the code under test makes both ends (dialTCP / dialTLS
// and link_server/).
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "base/error.h"
#include "link/net_conn.h"
#include "link_server/listener.h"
#include "link_server/tls_server_context.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace vortlin::testing {

// A listener on 127.0.0.1 with a certificate for 127.0.0.1 from a private
// CA, which SSL_CERT_FILE names for the object's lifetime so that dialTLS
// trusts it. Construct it on the test's thread (it sets the environment).
class GatewayListener {
 public:
  // Throws std::runtime_error when the TLS context or the listener cannot
  // be made.
  GatewayListener();
  GatewayListener(const GatewayListener&) = delete;
  GatewayListener& operator=(const GatewayListener&) = delete;

  std::string address() const { return listener_->address(); }
  Listener& listener() { return *listener_; }
  const TLSServerContext& serverContext() const { return *serverContext_; }
  const TempDir& dir() const { return dir_; }
  const TestCA& ca() const { return ca_; }

  // Accepts one connection on a thread of its own, with the server's side
  // of the TLS handshake (within `limit`) when `tls`; the future gives the
  // connection or the failure. The listener must outlive the future.
  std::future<Result<std::shared_ptr<NetConn>>> acceptOne(bool tls, std::chrono::milliseconds limit = kPatience);

  // Dials the listener as the agent dials a gateway: TLS with 127.0.0.1 as
  // the server name when `tls`, else plain TCP.
  Result<std::shared_ptr<NetConn>> dial(bool tls) const;

  // Whether the connections made here can be waited for in a poll of one's
  // own (they have a readinessSocket()), asked of one plain connection made
  // for the question (a connection that cannot be made fails the test).
  // Tests of what only such connections do skip without.
  bool connectionsHaveReadinessSocket();

 private:
  TempDir dir_;
  TestCA ca_;
  ScopedEnv trust_;
  std::shared_ptr<TLSServerContext> serverContext_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace vortlin::testing
