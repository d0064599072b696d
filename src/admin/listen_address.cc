#include "admin/listen_address.h"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

namespace vortlin::admin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string_view hostOfHostPort(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const std::size_t end = hostPort.find(']');
    if (end != std::string_view::npos) return hostPort.substr(1, end - 1);
    return hostPort;
  }
  const std::size_t colon = hostPort.find(':');
  // More than one colon without brackets: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos) {
    return hostPort;
  }
  return hostPort.substr(0, colon);
}

Result<ListenAddress> resolveListenAddress(std::string_view address) {
  const std::string quoted(address);
  std::string host;
  std::string port;
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("listen tcp: address " + quoted + ": missing ']' in address");
    host = std::string(address.substr(1, end - 1));
    const std::string_view rest = address.substr(end + 1);
    if (rest.empty()) return fail("listen tcp: address " + quoted + ": missing port in address");
    if (rest.front() != ':') return fail("listen tcp: address " + quoted + ": unexpected text after ']'");
    port = std::string(rest.substr(1));
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("listen tcp: address " + quoted + ": missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("listen tcp: address " + quoted + ": too many colons in address");
    port = std::string(address.substr(colon + 1));
  }

  unsigned long portNumber = 0;
  bool numeric = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    portNumber = std::stoul(port);
    if (portNumber > 65535) return fail("listen tcp: address " + quoted + ": invalid port");
  } else if (port.empty()) {
    numeric = true;  // "host:" means any port, as with ":0"
  }

  boost::system::error_code ec;
  if (numeric && host.empty()) {
    return ListenAddress{tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(portNumber)), true};
  }
  if (numeric) {
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return ListenAddress{tcp::endpoint(literal, static_cast<unsigned short>(portNumber)), false};
  }

  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host.empty() ? std::string() : host, port,
                                        host.empty() ? tcp::resolver::passive : tcp::resolver::flags(), ec);
  if (ec || results.empty()) {
    return fail("listen tcp: lookup " + (host.empty() ? port : host) + ": " +
                (ec ? ec.message() : std::string("no such host")));
  }
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  if (!chosen) chosen = results.begin()->endpoint();
  if (host.empty()) return ListenAddress{tcp::endpoint(asio::ip::address_v6::any(), chosen->port()), true};
  return ListenAddress{*chosen, false};
}

}  // namespace vortlin::admin
