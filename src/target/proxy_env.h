// Proxy choice from the environment, the way operators expect it:
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY (upper case first, then lower case),
// never for localhost or loopback targets. Pure, safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vortlin {

// A proxy choice and what made it, for people who diagnose a connection.
// The Machine* reasons come only from the gateway's choice (see
// link/gateway_proxy.h), which falls back on the machine's own setting.
struct ProxyChoice {
  enum class Reason {
    Loopback,        // the host is this machine: never through a proxy
    NotSet,          // nothing names a proxy for the scheme
    NoProxyEntry,    // `entry` of the variable `variable` (NO_PROXY) sends the host direct
    Variable,        // `url` comes from the variable `variable` (HTTPS_PROXY, ...)
    Machine,         // `url` comes from the machine's proxy list `setting`
    MachineBypass,   // `entry` of the machine's bypass list sends the host direct
    MachineNoHTTPS,  // the machine's proxy list `setting` names no proxy for https
  };
  // {} spares the designated initializers from naming every member.
  std::string url{};  // "" to go direct
  Reason reason = Reason::NotSet;
  std::string variable{};
  std::string entry{};
  std::string setting{};
};

struct ProxyEnv {
  std::string httpProxy, httpsProxy, noProxy;
  // The names the values were read from (upper or lower case).
  std::string httpProxyVariable{"HTTP_PROXY"}, httpsProxyVariable{"HTTPS_PROXY"}, noProxyVariable{"NO_PROXY"};

  // Reads the variables through `getenv` (upper case form wins when set and non-empty).
  static ProxyEnv read(const std::function<const char*(const char*)>& getenv);
  // The process's values, read once on first use.
  static const ProxyEnv& process();

  // The proxy URL for a request to `scheme`://`host`:`port`, or "" for none.
  // `host` may be a name, an IPv4 address or an IPv6 address without brackets.
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
  // The same choice with its reason.
  ProxyChoice choose(std::string_view scheme, std::string_view host, std::string_view port) const;
};

// "localhost", a name under ".localhost", or a loopback address; `host` in
// lower case, an IPv6 address without brackets. Such hosts never go through
// a proxy: a proxy's loopback is not this machine's.
bool isLoopbackOrLocalhost(const std::string& host);

}  // namespace vortlin
