#include "link/gateway_proxy.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <vector>

#include "base/ascii.h"
#include "base/host_port.h"
#include "sys/socket_close.h"
#include "target/curl_library.h"

namespace vortlin {
namespace {

bool isListBlank(char c) { return c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The entries of a WinHTTP list: separated by semicolons or blanks.
std::vector<std::string> listEntries(std::string_view list) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && isListBlank(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !isListBlank(list[i])) ++i;
    if (i > start) out.emplace_back(list.substr(start, i - start));
  }
  return out;
}

// `text` against a pattern in which "*" stands for any run of characters;
// both already lower case.
bool globMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool isIPLiteral(std::string_view host) {
  return host.find(':') != std::string_view::npos || host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// WinHTTP's bypass list: "<local>" stands for every name without a dot;
// other entries are host patterns with "*" wildcards, any case, an optional
// scheme ("https://") ignored.
// The entry that matches `host`, as written, or nullopt.
std::optional<std::string> machineBypassEntry(std::string_view bypass, const std::string& host) {
  for (const std::string& written : listEntries(bypass)) {
    std::string entry = lowerASCII(written);
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && !isIPLiteral(host)) return written;
      continue;
    }
    if (const auto scheme = entry.find("://"); scheme != std::string::npos) entry.erase(0, scheme + 3);
    if (globMatches(entry, host)) return written;
  }
  return std::nullopt;
}

// The proxy that WinHTTP's list names for https: the "https=" entry, else
// the first entry without a scheme (which serves every scheme). A server
// without a port uses WinHTTP's default, 80.
std::string machineProxyForHTTPS(std::string_view proxyList) {
  std::string chosen;
  for (const std::string& entry : listEntries(proxyList)) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      if (chosen.empty()) chosen = entry;
    } else if (equalsIgnoreCaseASCII(std::string_view(entry).substr(0, eq), "https")) {
      chosen = entry.substr(eq + 1);
      break;
    }
  }
  if (chosen.empty()) return "";
  if (chosen.find("://") == std::string::npos) chosen = "http://" + chosen;
  const auto hostStart = chosen.find("://") + 3;
  const auto lastColon = chosen.rfind(':');
  const auto closeBracket = chosen.rfind(']');
  const bool hasPort = lastColon != std::string::npos && lastColon > hostStart &&
                       (closeBracket == std::string::npos || lastColon > closeBracket);
  return hasPort ? chosen : chosen + ":80";
}

std::string hostForURL(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

// libcurl closes the sockets it opened through this, except the tunnel's
// once the connection has taken it over.
struct SocketKeeper {
  curl_socket_t taken = CURL_SOCKET_BAD;
};

int closeUnlessTaken(void* data, curl_socket_t socket) {
  if (socket != static_cast<SocketKeeper*>(data)->taken) sys::closeSocket(socket);
  return 0;
}

int abandonOnStop(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::stop_token*>(data)->stop_requested() ? 1 : 0;
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

std::string proxyErrorText(const std::string& proxy, CURLcode rc, long connectCode, bool withCredentials,
                           std::string_view gateway, const char* detail) {
  const std::string prefix = "proxy " + proxy + ": ";
  // 407 is the standard answer; some proxies (tinyproxy) answer a CONNECT
  // with wrong credentials with 401 instead.
  if (connectCode == 407 || connectCode == 401) {
    const std::string code = " (" + std::to_string(connectCode) + ")";
    return prefix + (withCredentials ? "el proxy rechazó el usuario o la contraseña" + code
                                     : "el proxy exige autenticación" + code +
                                           "; indique usuario y contraseña en la URL del proxy");
  }
  if (connectCode != 0 && (connectCode < 200 || connectCode > 299)) {
    // 5xx: the proxy tried and could not reach the gateway; otherwise its
    // rules forbid the destination (often any port but 443).
    return prefix +
           (connectCode >= 500 ? "el proxy no pudo conectar con el gateway "
                               : "el proxy rechazó la conexión al gateway ") +
           std::string(gateway) + " (respuesta " + std::to_string(connectCode) + ")";
  }
  const std::string why = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT: return prefix + "proxy inalcanzable (" + why + ")";
    case CURLE_OPERATION_TIMEDOUT: return prefix + "el proxy no respondió a tiempo (" + why + ")";
    default: return prefix + "error del proxy (" + why + ")";
  }
}

// Opens the CONNECT tunnel; on success returns the tunnel's socket, which the
// caller then owns.
Result<ConnectedSocket> openTunnel(const std::string& proxyURL, const std::string& host, const std::string& port,
                                   std::chrono::milliseconds timeout, const std::stop_token& stop, long* answer) {
  const std::string proxy = proxyDisplayName(proxyURL);
  const auto parsed = boost::urls::parse_uri(proxyURL);
  if (!parsed || !equalsIgnoreCaseASCII(parsed->scheme(), "http")) {
    return fail("proxy " + proxy + ": solo se admiten proxies HTTP (http://)");
  }
  ensureCurlInitialized();
  std::unique_ptr<CURL, EasyCleanup> h(curl_easy_init());
  if (!h) return fail("proxy " + proxy + ": libcurl no pudo iniciar");
  SocketKeeper keeper;
  char detail[CURL_ERROR_SIZE] = {};
  // With CONNECT_ONLY and an http:// URL libcurl stops once the tunnel is
  // open: it neither speaks HTTP to the gateway nor starts TLS of its own.
  const std::string url = "http://" + hostForURL(host) + ":" + port + "/";
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROXY, proxyURL.c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "");  // chosen already; NO_PROXY must not be applied twice
  curl_easy_setopt(h.get(), CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h.get(), CURLOPT_CLOSESOCKETFUNCTION, closeUnlessTaken);
  curl_easy_setopt(h.get(), CURLOPT_CLOSESOCKETDATA, &keeper);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, abandonOnStop);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &stop);
  const CURLcode rc = curl_easy_perform(h.get());
  long connectCode = 0;
  curl_easy_getinfo(h.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (answer != nullptr) *answer = connectCode;
  const std::string gateway = hostForURL(host) + ":" + port;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    return fail("dial tcp " + gateway + " via proxy " + proxy + ": operation was canceled");
  if (rc != CURLE_OK) {
    return fail(proxyErrorText(proxy, rc, connectCode, !parsed->userinfo().empty(), gateway, detail));
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  char* localIP = nullptr;
  if (curl_easy_getinfo(h.get(), CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
    return fail("proxy " + proxy + ": el túnel se abrió pero libcurl no entregó su conexión");
  }
  curl_easy_getinfo(h.get(), CURLINFO_LOCAL_IP, &localIP);
  keeper.taken = socket;
  const bool ipv6 = localIP != nullptr && std::string_view(localIP).find(':') != std::string_view::npos;
  // The gateway speaks only after the agent has, so libcurl holds no bytes of
  // the gateway's beyond the proxy's reply: the socket carries the whole stream.
  return ConnectedSocket{socket, ipv6, gateway + " (proxy " + proxy + ")"};
}

}  // namespace

ProxyChoice explainGatewayProxy(const ProxyEnv& env, const std::optional<sys::MachineProxySetting>& machine,
                                std::string_view hostIn, std::string_view port) {
  using Reason = ProxyChoice::Reason;
  // The environment, when it names an HTTPS proxy, is the whole answer: its
  // NO_PROXY may send the gateway direct, and the machine's setting is not
  // consulted then.
  if (!env.httpsProxy.empty()) return env.choose("https", hostIn, port);
  if (!machine) return {.url = "", .reason = Reason::NotSet, .variable = env.httpsProxyVariable};
  const std::string host = lowerASCII(hostIn);
  // As for the environment's proxies.
  if (host.empty() || isLoopbackOrLocalhost(host)) return {.url = "", .reason = Reason::Loopback};
  if (auto entry = machineBypassEntry(machine->bypass, host)) {
    return {.url = "",
            .reason = Reason::MachineBypass,
            .variable = "",
            .entry = std::move(*entry),
            .setting = machine->proxy};
  }
  std::string url = machineProxyForHTTPS(machine->proxy);
  const Reason reason = url.empty() ? Reason::MachineNoHTTPS : Reason::Machine;
  return {.url = std::move(url), .reason = reason, .variable = "", .entry = "", .setting = machine->proxy};
}

std::string chooseGatewayProxy(const ProxyEnv& env, const std::optional<sys::MachineProxySetting>& machine,
                               std::string_view host, std::string_view port) {
  return explainGatewayProxy(env, machine, host, port).url;
}

ProxyChoice gatewayProxyChoiceFor(std::string_view gatewayAddress) {
  const auto hp = splitHostPort(gatewayAddress, PortIs::Required);
  if (!hp) return {};
  const ProxyEnv& env = ProxyEnv::process();
  // The machine's setting is read only where the environment is silent.
  std::optional<sys::MachineProxySetting> machine;
  if (env.httpsProxy.empty()) machine = sys::machineProxySetting();
  return explainGatewayProxy(env, machine, hp->host, hp->port);
}

std::string gatewayProxyFor(std::string_view gatewayAddress) { return gatewayProxyChoiceFor(gatewayAddress).url; }

std::string proxyDisplayName(std::string_view proxyURL) {
  const auto parsed = boost::urls::parse_uri(proxyURL);
  if (!parsed || !parsed->has_authority()) return "(URL de proxy inválida)";
  return std::string(parsed->encoded_host_and_port());
}

Result<ConnectedSocket> openProxyTunnel(std::string_view proxyURL, std::string_view address,
                                        std::chrono::milliseconds timeout, std::stop_token stop, long* answer) {
  if (answer != nullptr) *answer = 0;
  const auto hp = splitHostPort(address, PortIs::Required);
  if (!hp) return fail("dial tcp " + std::string(address) + ": " + hp.error().message());
  return openTunnel(std::string(proxyURL), std::string(hp->host), std::string(hp->port), timeout, stop, answer);
}

Result<std::shared_ptr<NetConn>> dialThroughProxy(std::string_view proxyURL, std::string_view address,
                                                  std::string_view tlsServerName, std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
  auto tunnel = openProxyTunnel(proxyURL, address, timeout, std::move(stop));
  if (!tunnel) return fail(std::move(tunnel.error()));
  if (tlsServerName.empty()) return adoptTCP(std::move(*tunnel));
  return adoptTLS(std::move(*tunnel), tlsServerName, timeout);
}

}  // namespace vortlin
