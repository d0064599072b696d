// Where the admin server listens: the "host:port" text of the configuration
// read into an endpoint. Pure except for the name lookup a host name needs;
// safe from any thread.
#pragma once

#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"

namespace vortlin::admin {

// Where to listen for "host:port" (read by splitHostPort, the port required).
// An empty host means every interface (both IPv4 and IPv6 where the machine
// has it); a name is resolved and its first address used, IPv4 preferred; the
// port may be a number or a service name.
struct ListenAddress {
  boost::asio::ip::tcp::endpoint endpoint;
  bool anyHost = false;
};
Result<ListenAddress> resolveListenAddress(std::string_view address);

}  // namespace vortlin::admin
