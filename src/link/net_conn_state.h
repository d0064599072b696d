// The inside of a NetConn, shared by the files that make connections
// (link/dial.cc, the server side in link_server/) and the one that uses them
// (link/net_conn.cc). Not for other callers.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <memory>
#include <optional>
#include <string>

#include "link/io_thread.h"
#include "link/net_conn.h"
#include "link/tls_socket.h"
#include "sys/socket_close.h"
#include "sys/socket_io.h"

namespace vortlin {

struct NetConnState {
  // Where sys::directSocketIO() is false: the I/O thread that runs every
  // operation on `plain` or `tls` (first member: destroyed last, after every
  // handler has run).
  std::unique_ptr<IoThread> io;
  std::shared_ptr<boost::asio::ssl::context> tlsContext;
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;

  // Where sys::directSocketIO() is true: the socket, owned (closed with the
  // state, never before, so a caller never meets a reused descriptor), read
  // and written by the calling threads; with TLS over it when `directTLS` is set.
  std::optional<sys::SocketHandle> direct;
  std::unique_ptr<TLSSocket> directTLS;

  std::atomic<bool> closed{false};
  std::string peer;

  NetConnState() = default;
  NetConnState(const NetConnState&) = delete;
  NetConnState& operator=(const NetConnState&) = delete;
  ~NetConnState() {
    directTLS.reset();
    if (direct) sys::closeSocket(*direct);
  }

  boost::asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

struct NetConnAccess {
  static std::shared_ptr<NetConn> make() { return std::shared_ptr<NetConn>(new NetConn()); }
  static NetConnState& state(NetConn& c) { return *c.s_; }
};

}  // namespace vortlin
