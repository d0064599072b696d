// The gateway connection through a site's web proxy. Where the network lets
// traffic out only through an HTTP proxy, the connection run asks the proxy
// for a CONNECT tunnel to the gateway and runs its own TLS 1.3 inside it,
// checked exactly as a direct connection, so the proxy relays bytes it cannot
// read: it never sees the token nor the relayed requests.
//
// Which proxy: the environment (HTTPS_PROXY / https_proxy and NO_PROXY, read
// as for local targets, never for a loopback gateway); where the environment
// names no HTTPS proxy at all, the machine's own setting (on Windows the
// WinHTTP default proxy, which `netsh winhttp set proxy` sets; nothing
// elsewhere). ALL_PROXY is not read: it is curl's catch-all, often a SOCKS
// proxy this path cannot use, and the local targets do not read it either.
//
// Errors name the proxy hop ("proxy HOST:PORT: ..."), so they never read as
// the gateway's; the gateway's own errors (TLS, registration) keep their text.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/dial.h"
#include "sys/machine_proxy.h"
#include "target/proxy_env.h"

namespace vortlin {

// The proxy URL ("http://[user:password@]host:port") for the gateway at
// `host`:`port`, or "" to dial directly. Pure: the environment's choice when
// it names an HTTPS proxy (its NO_PROXY included), else the machine's.
std::string chooseGatewayProxy(const ProxyEnv& env, const std::optional<sys::MachineProxySetting>& machine,
                               std::string_view host, std::string_view port);

// The same choice with its reason.
ProxyChoice explainGatewayProxy(const ProxyEnv& env, const std::optional<sys::MachineProxySetting>& machine,
                                std::string_view host, std::string_view port);

// The same for this process: its environment and the machine's setting as
// they are now (the machine's setting is read again on every call, so a
// changed `netsh winhttp` setting reaches the next connection run).
std::string gatewayProxyFor(std::string_view gatewayAddress);
ProxyChoice gatewayProxyChoiceFor(std::string_view gatewayAddress);

// "host:port" of a proxy URL without its user information, for messages.
std::string proxyDisplayName(std::string_view proxyURL);

// Opens the gateway connection through `proxyURL`: a CONNECT tunnel to
// `address` ("host:port"; the proxy resolves the name), Basic authentication
// from the URL's user information, then inside the tunnel a TLS 1.3 handshake
// checked against `tlsServerName` exactly as dialTLS checks it, or the plain
// stream when `tlsServerName` is empty (the development gateway's plain mode).
// The tunnel and the handshake each have `timeout`; cancelling `stop`
// abandons the tunnel's setup. Only http:// proxies are used.
Result<std::shared_ptr<NetConn>> dialThroughProxy(std::string_view proxyURL, std::string_view address,
                                                  std::string_view tlsServerName, std::chrono::milliseconds timeout,
                                                  std::stop_token stop);

// The CONNECT tunnel of dialThroughProxy alone: on success the tunnel's
// socket, which the caller then owns, with nothing read from the gateway
// yet. `answer`, when given, receives the status the proxy answered the
// CONNECT with (0 when no answer came). Errors as dialThroughProxy's.
Result<ConnectedSocket> openProxyTunnel(std::string_view proxyURL, std::string_view address,
                                        std::chrono::milliseconds timeout, std::stop_token stop,
                                        long* answer = nullptr);

}  // namespace vortlin
