#include "admin/listen_address.h"

#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/host_port.h"

namespace vortlin::admin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<ListenAddress> resolveListenAddress(std::string_view address) {
  const std::string prefix = "listen tcp: address " + std::string(address) + ": ";
  const auto split = splitHostPort(address, PortIs::Required);
  if (!split) return fail(prefix + split.error().message());
  const std::string host(split->host);
  const std::string port(split->port);

  // A number names the port; "host:" means any port, as with ":0"; any other
  // text is a service name for the resolver.
  const std::optional<unsigned short> number = port.empty() ? 0 : portNumber(port);
  if (!number && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) {
    return fail(prefix + "invalid port");
  }

  boost::system::error_code ec;
  if (number && host.empty()) {
    return ListenAddress{tcp::endpoint(asio::ip::address_v6::any(), *number), true};
  }
  if (number) {
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return ListenAddress{tcp::endpoint(literal, *number), false};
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
