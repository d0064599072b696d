// A TCP or TLS connection of the gateway protocol, made by link/dial.h (or,
// in the development gateway and tests, by the server side in link_server/).
// One reader and one writer may use it at the same time; close() from any
// thread makes pending calls fail at once (see Conn in link/tunnel_conn.h).
// Which engine moves its bytes was chosen when it was made
// (link/transport.h); a caller that would wait for it in a poll of its own
// asks readinessSocket().
#pragma once

#include <string>

#include "link/tunnel_conn.h"
#include "sys/socket_handle.h"

namespace vortlin {

class NetConn : public Conn {
 public:
  // "ip:port" of the peer, as known at connect/accept time.
  const std::string& remoteAddress() const noexcept { return peer_; }

 protected:
  std::string peer_;  // set while the connection is made, then only read

 private:
  friend class Transport;  // the only kind of NetConn (link/transport.h)
  NetConn() = default;
};

// A connected TCP socket opened by another library (libcurl opens a proxy's
// CONNECT tunnel to the gateway, see link/gateway_proxy.h), handed over
// whole to the connection made on it.
struct ConnectedSocket {
  sys::SocketHandle handle;
  bool ipv6 = false;  // the socket's address family
  std::string peer;   // the far end as messages name it
};

}  // namespace vortlin
