/*
 * Applies TCP options through the native handle and formats endpoints as text, with brackets
 * keeping IPv6 colons apart from the port's.
 */
#include "link/tcp_socket.h"

#include "sys/socket_io.h"

namespace vortlin {

void tuneSocket(boost::asio::ip::tcp::socket& s) { sys::tuneTCP(s.native_handle()); }

std::string endpointText(const boost::asio::ip::tcp::endpoint& ep) {
  const auto a = ep.address();
  const std::string host = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  return host + ":" + std::to_string(ep.port());
}

}  // namespace vortlin
