/*
 * Picks the proxy for a request from its scheme, host and port and from the proxy settings in the
 * environment. The settings are read through a lookup function the caller passes in; the
 * process-wide copy is filled once from the real environment and shared. The choice rules out
 * loopback hosts first, then a missing proxy, then hosts excluded by the exception list. It
 * returns the reason and, past the loopback step, the variable that decided along with the URL,
 * which is empty for a direct connection.
 */
#include "target/proxy_env.h"

#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <vector>

#include "base/ascii.h"
#include "base/host_port.h"

namespace vortlin {
namespace {

// The bytes of an IP address, empty when `text` is not one.
std::vector<unsigned char> addressBytes(const std::string& text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return {};
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// One NO_PROXY entry against the request's host and port. Entries are host
// names (matching the name and its subdomains; a leading "." or "*." is
// ignored), IP addresses and CIDR ranges, optionally with ":port"; "*"
// matches everything.
bool matchesNoProxy(std::string_view entry, const std::string& host, std::string_view port) {
  entry = trimBlanks(entry);
  if (entry.empty()) return false;
  if (entry == "*") return true;
  std::string e = lowerASCII(entry);
  if (const auto slash = e.find('/'); slash != std::string::npos) {  // CIDR range
    const auto net = addressBytes(e.substr(0, slash));
    const auto ip = addressBytes(host);
    // A host name has no address bytes, and IPv4 and IPv6 differ in length, so neither matches a
    // range of another kind.
    if (net.empty() || net.size() != ip.size()) return false;
    // Stays -1 when the prefix length is no number, so the range check below rejects the entry.
    int bits = -1;
    try {
      bits = std::stoi(e.substr(slash + 1));
    } catch (...) {
    }
    if (bits < 0 || bits > static_cast<int>(net.size() * 8)) return false;
    for (int i = 0; i < bits; ++i) {
      const int byte = i / 8, bit = 7 - i % 8;
      if (((net[byte] >> bit) & 1) != ((ip[byte] >> bit) & 1)) return false;
    }
    return true;
  }
  // Optional port: "[v6]:port", "name:port"; "::1" is a bare IPv6 address.
  std::string entryHost = e;
  std::string entryPort;
  if (const auto split = splitHostPort(e, PortIs::Optional)) {
    entryHost = std::string(split->host);
    entryPort = std::string(split->port);
  }
  if (!entryPort.empty() && entryPort != port) return false;
  // Leaves the dot for the next line to remove, so the order of these two matters.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.starts_with(".")) entryHost.erase(0, 1);
  // The added dot keeps "example.com" from matching "notexample.com".
  return host == entryHost || host.ends_with("." + entryHost);
}

}  // namespace

// Names are compared case-sensitively, so `host` must already be lower-case, as choose() makes it.
bool isLoopbackOrLocalhost(const std::string& host) {
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

ProxyEnv ProxyEnv::read(const std::function<const char*(const char*)>& getenv) {
  auto pick = [&](const char* upper, const char* lowerName, std::string& value, std::string& variable) {
    const char* v = getenv(upper);
    variable = upper;
    // An empty upper-case variable counts as unset, and the lower-case one is tried.
    if (v == nullptr || *v == '\0') {
      v = getenv(lowerName);
      if (v != nullptr) variable = lowerName;
    }
    value = v == nullptr ? "" : v;
  };
  ProxyEnv env;
  pick("HTTP_PROXY", "http_proxy", env.httpProxy, env.httpProxyVariable);
  pick("HTTPS_PROXY", "https_proxy", env.httpsProxy, env.httpsProxyVariable);
  pick("NO_PROXY", "no_proxy", env.noProxy, env.noProxyVariable);
  return env;
}

const ProxyEnv& ProxyEnv::process() {
  // Read on the first call only; later changes to the environment have no effect.
  static const ProxyEnv env = read([](const char* name) { return std::getenv(name); });
  return env;
}

std::string ProxyEnv::proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const {
  return choose(scheme, host, port).url;
}

ProxyChoice ProxyEnv::choose(std::string_view scheme, std::string_view hostIn, std::string_view port) const {
  const std::string host = lowerASCII(hostIn);
  if (host.empty() || isLoopbackOrLocalhost(host)) return {.url = "", .reason = ProxyChoice::Reason::Loopback};
  const bool https = lowerASCII(scheme) == "https";
  const std::string& proxy = https ? httpsProxy : httpProxy;
  const std::string& variable = https ? httpsProxyVariable : httpProxyVariable;
  if (proxy.empty()) return {.url = "", .reason = ProxyChoice::Reason::NotSet, .variable = variable};
  std::string_view list = noProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    // The first matching entry ends the search and is the one reported.
    if (matchesNoProxy(entry, host, port)) {
      return {.url = "",
              .reason = ProxyChoice::Reason::NoProxyEntry,
              .variable = noProxyVariable,
              .entry = std::string(trimBlanks(entry))};
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  // A proxy given without a scheme is an HTTP proxy.
  std::string url = proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  return {.url = std::move(url), .reason = ProxyChoice::Reason::Variable, .variable = variable};
}

}  // namespace vortlin
