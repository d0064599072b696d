#include "admin/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "base/ascii.h"
#include "base/host_port.h"

namespace vortlin::admin {
namespace {

bool isIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// The host of an authority ("host[:port]"), lower-case, and its port,
// `defaultPort` when none is given. nullopt when malformed, which includes
// an IPv6 address without brackets: an authority always writes them.
struct Authority {
  std::string host;
  bool bracketed = false;
  unsigned port = 0;

  bool operator==(const Authority&) const = default;
};
std::optional<Authority> splitAuthority(std::string_view text, unsigned defaultPort) {
  const auto split = splitHostPort(text, PortIs::Optional);
  if (!split || (split->host.empty() && !split->bracketed)) return std::nullopt;
  if (!split->bracketed && split->host.find(':') != std::string_view::npos) return std::nullopt;
  Authority a{lowerASCII(split->host), split->bracketed, defaultPort};
  if (split->port.empty()) return a;
  const auto number = portNumber(split->port);
  if (!number) return std::nullopt;
  a.port = *number;
  return a;
}

}  // namespace

bool isAllowedHost(std::string_view hostHeader, std::string_view listenHost) {
  const std::string host = lowerASCII(hostOfHostPort(hostHeader));
  if (host.empty()) return false;
  if (host == "localhost") return true;
  if (isIPLiteral(host)) return true;
  return !listenHost.empty() && host == lowerASCII(listenHost);
}

bool isSameOrigin(std::string_view origin, std::string_view hostHeader) {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || !startsWithIgnoreCaseASCII(origin, kScheme)) return false;
  const auto fromOrigin = splitAuthority(origin.substr(kScheme.size()), 80);
  const auto fromHost = splitAuthority(hostHeader, 80);
  return fromOrigin && fromHost && *fromOrigin == *fromHost;
}

std::optional<std::string_view> refusalFor(const HttpRequest& req, std::string_view listenHost) {
  // HTTP/1.0 without Host cannot come from a browser; anything else must name us.
  if (!(req.host.empty() && req.version < 11) && !isAllowedHost(req.host, listenHost)) {
    return kForeignHostText;
  }
  for (const std::string_view origin : req.headerValues("Origin")) {
    if (!isSameOrigin(origin, req.host)) return kForeignOriginText;
  }
  return std::nullopt;
}

}  // namespace vortlin::admin
