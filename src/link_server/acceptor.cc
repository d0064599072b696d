/*
 * Turns an address text into a listening socket by splitting, resolving, opening, binding and
 * listening in turn, stopping at the first failure.
 */
#include "link_server/acceptor.h"

#include <string>

#include "base/host_port.h"

namespace vortlin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<> openAcceptor(tcp::acceptor& acceptor, std::string_view address) {
  const auto hp = splitHostPort(address, PortIs::Required);
  if (!hp) return fail("address " + std::string(address) + ": " + hp.error().message());
  boost::system::error_code ec;
  tcp::resolver resolver(acceptor.get_executor());
  auto results = resolver.resolve(hp->host, hp->port.empty() ? "0" : hp->port, ec);
  if (!ec) {
    // Only the first resolved endpoint is tried, even when a name resolves to several.
    const tcp::endpoint ep = results.begin()->endpoint();
    acceptor.open(ep.protocol(), ec);
    // Each step is skipped once ec is set, so the message reports the earliest failure.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail("listen tcp " + std::string(address) + ": " + ec.message());
  return {};
}

}  // namespace vortlin
