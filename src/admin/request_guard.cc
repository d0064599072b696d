#include "admin/request_guard.h"

#include <boost/asio/ip/address.hpp>

#include "admin/http_server.h"

namespace vortlin::admin {
namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isIPLiteral(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  return !ec;
}

// Splits "host[:port]" into a lower-case host (brackets kept for IPv6) and a
// port, `defaultPort` when none is given. nullopt when malformed.
struct Authority {
  std::string host;
  unsigned port = 0;
};
std::optional<Authority> splitAuthority(std::string_view text, unsigned defaultPort) {
  Authority a;
  std::string_view portText;
  if (text.starts_with('[')) {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    a.host = lowerASCII(text.substr(0, end + 1));
    const std::string_view rest = text.substr(end + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    a.host = lowerASCII(text.substr(0, colon));
    if (colon != std::string_view::npos) portText = text.substr(colon + 1);
  }
  if (a.host.empty()) return std::nullopt;
  if (portText.empty()) {
    a.port = defaultPort;
    return a;
  }
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  a.port = static_cast<unsigned>(std::stoul(std::string(portText)));
  if (a.port > 65535) return std::nullopt;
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
  if (origin.size() <= kScheme.size() || lowerASCII(origin.substr(0, kScheme.size())) != kScheme) return false;
  const auto fromOrigin = splitAuthority(origin.substr(kScheme.size()), 80);
  const auto fromHost = splitAuthority(hostHeader, 80);
  return fromOrigin && fromHost && fromOrigin->host == fromHost->host && fromOrigin->port == fromHost->port;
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
