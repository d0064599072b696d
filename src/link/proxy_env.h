// Proxy choice from the environment, the way operators expect it:
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first, then lower case),
// never for localhost or loopback targets. Pure, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vortlin {

struct ProxyEnv {
  std::string httpProxy, httpsProxy, noProxy;

  // Reads the variables through `getenv` (upper case form wins when set and non-empty).
  static ProxyEnv read(const std::function<const char*(const char*)>& getenv);
  // The process's values, read once on first use.
  static const ProxyEnv& process();

  // The proxy URL for a request to `scheme`://`host`:`port`, or "" for none.
  // `host` may be a name, an IPv4 address or an IPv6 address without brackets.
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

// "localhost", a name under ".localhost", or a loopback address; `host` in
// lower case, an IPv6 address without brackets. Such hosts never go through
// a proxy: a proxy's loopback is not this machine's.
bool isLoopbackOrLocalhost(const std::string& host);

}  // namespace vortlin
