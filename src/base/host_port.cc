/*
 * Splits, reads and joins host and port texts by looking only at brackets, colons and digits.
 * Splitting hands out views into its input, so that text must outlive the result, and the port
 * stays unchecked until portNumber reads it. Joining restores the brackets that splitting removed.
 */
#include "base/host_port.h"

namespace vortlin {

Result<HostPort> splitHostPort(std::string_view text, PortIs port) {
  HostPort out;
  if (text.starts_with('[')) {
    const std::size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    out.host = text.substr(1, end - 1);
    out.bracketed = true;
    const std::string_view rest = text.substr(end + 1);
    if (rest.empty()) {
      if (port == PortIs::Required) return fail("missing port in address");
      return out;
    }
    if (rest.front() != ':') return fail("unexpected text after ']'");
    out.port = rest.substr(1);
    out.hasPort = true;
    return out;
  }
  const std::size_t last = text.rfind(':');
  if (last == std::string_view::npos) {
    if (port == PortIs::Required) return fail("missing port in address");
    out.host = text;
    return out;
  }
  // Different first and last positions mean several colons: "::1" has them at 0 and 1, while
  // "h:80" has both at 1 and goes on to the plain split.
  if (text.find(':') != last) {
    if (port == PortIs::Required) return fail("too many colons in address");
    out.host = text;  // a bare IPv6 address
    return out;
  }
  out.host = text.substr(0, last);
  out.port = text.substr(last + 1);
  out.hasPort = true;
  return out;
}

std::string_view hostOfHostPort(std::string_view text) {
  const auto split = splitHostPort(text, PortIs::Optional);
  return split ? split->host : text;
}

std::optional<unsigned short> portNumber(std::string_view port) {
  // Five digits reach 99999 at most, so the sum cannot overflow before it is compared with 65535.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

}  // namespace vortlin
