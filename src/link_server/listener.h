// A listening TCP socket for the server side of the gateway protocol (the
// development gateway and tests; the agent only dials). accept() blocks;
// close() (any thread) makes it fail.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/net_conn.h"
#include "link_server/tls_server_context.h"

namespace vortlin {

struct ListenerState;

class Listener {
 public:
  // `address` is "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<Listener>> listen(std::string_view address);
  ~Listener();

  // The bound address as "ip:port".
  std::string address() const;
  // Blocks for the next connection (TCP keep-alive and no-delay set).
  Result<std::shared_ptr<NetConn>> accept();
  // Runs the server side of the TLS handshake on a freshly accepted
  // connection within `timeout`; afterwards the connection speaks TLS.
  // REQUIRES: nothing has been read or written on `conn` yet.
  static Result<> handshakeAsServer(NetConn& conn, const TLSServerContext& tls, std::chrono::milliseconds timeout);
  void close() noexcept;

 private:
  Listener();
  std::unique_ptr<ListenerState> s_;
};

}  // namespace vortlin
