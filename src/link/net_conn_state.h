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

namespace vortlin {

struct NetConnState {
  IoThread io;  // first member: destroyed last, after every handler has run
  std::shared_ptr<boost::asio::ssl::context> tlsContext;
  std::optional<boost::asio::ip::tcp::socket> plain;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls;
  std::atomic<bool> closed{false};
  std::string peer;

  boost::asio::ip::tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
};

struct NetConnAccess {
  static std::shared_ptr<NetConn> make() { return std::shared_ptr<NetConn>(new NetConn()); }
  static NetConnState& state(NetConn& c) { return *c.s_; }
};

}  // namespace vortlin
