#include "diagnose/gateway_checks.h"

#include <boost/url/parse.hpp>
#include <chrono>
#include <stop_token>

#include "base/ascii.h"
#include "base/host_port.h"
#include "build_constants.h"
#include "diagnose/network_failure_reading.h"
#include "diagnose/probe_connection.h"
#include "diagnose/proxy_choice_text.h"
#include "diagnose/tls_failure_reading.h"
#include "link/gateway_proxy.h"
#include "link/gateway_tls.h"
#include "link/tcp_socket.h"
#include "link/tunnel_run.h"
#include "runtime/instant_text.h"

namespace vortlin {
namespace {

constexpr std::string_view kIdentityHint =
    "Ponga el Agent ID y el token del dispositivo en la página de administración (botón ✎ junto al agente); los "
    "entrega el proveedor del servicio.";

bool dialable(const std::string& server) {
  const auto hp = splitHostPort(server, PortIs::Required);
  if (!hp || hp->host.empty()) return false;
  const auto port = portNumber(hp->port);
  return port && *port != 0;
}

std::string hintForInvalid(const std::string& message) {
  if (message == "agent_id no configurado" || message == "credencial del agente no configurada") {
    return std::string(kIdentityHint);
  }
  if (message == "gateway no configurado") {
    return "Escriba \"server\" (host:puerto) y \"server_name\" en la configuración; los entrega el proveedor del "
           "servicio.";
  }
  return "Corrija el túnel en la página de administración y guarde los cambios.";
}

std::string instantText(std::time_t t) {
  return formatInstant(std::chrono::system_clock::from_time_t(t)) + " (" + utcText(t) + ")";
}

// The name and TCP steps of one hop; true when connected.
bool resolveAndConnect(ProbeConnection& conn, const std::string& host, const std::string& port, Hop hop,
                       const StepSink& emit) {
  const bool proxy = hop == Hop::Proxy;
  const std::string key = proxy ? "proxy" : "gateway";
  const std::string address = joinHostPort(host, port);

  StepTimer dnsTimer;
  const std::string dnsTitle = proxy ? "Nombre del proxy (DNS)" : "Nombre del gateway (DNS)";
  const ProbeConnection::Resolution r = conn.resolve(host, port);
  if (r.error) {
    const NetworkReading reading = readResolveFailure(r.error, host, hop);
    emit(dnsTimer.failed(key + ".dns", dnsTitle, reading.diagnosis, reading.hint));
    return false;
  }
  emit(dnsTimer.passed(key + ".dns", dnsTitle, host + " → " + r.addresses()));

  StepTimer tcpTimer;
  const std::string tcpTitle = proxy ? "Conexión TCP con el proxy" : "Conexión TCP con el gateway";
  const ProbeConnection::Connection c = conn.connect(r.endpoints);
  // The addresses that failed before the last one, when there were several.
  std::string tried;
  for (std::size_t i = 0; i + 1 < c.attempts.size(); ++i) {
    tried += endpointText(c.attempts[i].to) + ": " + networkErrorText(c.attempts[i].error) + "\n";
  }
  if (c.error) {
    const NetworkReading reading = readConnectFailure(c.error, address, hop);
    emit(tcpTimer.failed(key + ".tcp", tcpTitle, tried + reading.diagnosis, reading.hint));
    return false;
  }
  emit(tcpTimer.passed(key + ".tcp", tcpTitle,
                       tried + "conectado a " + endpointText(c.attempts.back().to) + " desde " + c.local));
  return true;
}

std::string connectHint(long answer, bool withCredentials, const std::string& gateway) {
  if (answer == 407 || answer == 401) {
    if (withCredentials) {
      return "El proxy no aceptó el usuario o la contraseña: compruébelos con TI. En la URL del proxy, los "
             "caracteres @ : % se escriben %40 %3A %25.";
    }
    return "El proxy pide usuario y contraseña: pídalos a TI y escríbalos en la URL del proxy "
           "(http://usuario:contraseña@proxy:puerto).";
  }
  if (answer >= 500) {
    return "El proxy no logró llegar a " + gateway +
           ": pida a TI que revise la salida del proxy hacia ese destino "
           "(nombre y cortafuegos).";
  }
  if (answer >= 300) {
    return "Las reglas del proxy no permiten conectar con " + gateway +
           " (muchos solo permiten el puerto 443): "
           "pida a TI que permita CONNECT a ese destino y puerto.";
  }
  return "El proxy no respondió a la petición CONNECT: revise su dirección y su puerto, o consulte a TI.";
}

void checkTLS(ProbeConnection& conn, const Config& cfg, const StepSink& emit) {
  StepTimer timer;
  const std::string title = "TLS 1.3 con el gateway";
  auto name = gatewayNameToCheck(serverNameFor(cfg));
  if (!name) {
    emit(timer.failed("gateway.tls", title, name.error().message(),
                      "Escriba \"server_name\" en la configuración: el nombre del certificado del gateway."));
    return;
  }
  ProbeConnection::Handshake hs = conn.handshake(*gatewayClientContext(), *name, true);
  hs.facts.address = cfg.Server;
  const std::string chain = hs.facts.chain.empty() ? "" : "\nCadena presentada:\n" + chainText(hs.facts.chain);
  if (hs.facts.failure == HandshakeFailure::None) {
    emit(timer.passed("gateway.tls", title,
                      hs.protocol + ", " + hs.cipher + "; certificado válido para " + *name + chain));
    return;
  }
  const TLSReading reading = readGatewayTLSFailure(hs.facts);
  emit(timer.failed("gateway.tls", title,
                    hs.facts.errorText + "\n" + reading.diagnosis +
                        "\nReloj de este equipo: " + instantText(hs.facts.now) + chain,
                    reading.hint));
}

}  // namespace

void reportUnreadableConfiguration(const std::string& path, const Error& error, const StepSink& emit) {
  StepTimer timer;
  emit(timer.failed("config", "Configuración", "archivo: " + path + "\n" + error.message(),
                    "Indique con -config el archivo que usa el servicio, o corrija este (JSON válido, con la lista "
                    "\"tunnels\"); la página de administración lo guarda bien formado."));
}

bool checkConfiguration(const Config& cfg, const StepSink& emit) {
  StepTimer timer;
  std::size_t enabled = 0;
  std::string names;
  for (const TunnelConfig& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    ++enabled;
    names += (names.empty() ? " (" : ", ") + t.Subdomain;
  }
  if (!names.empty()) names += ")";
  std::string detail = "agente: " + (cfg.AgentID.empty() ? std::string("(sin definir)") : cfg.AgentID) +
                       "; token: " + (trimSpace(cfg.Token).empty() ? "sin definir" : "definido") + "\n";
  detail += "gateway: " + cfg.Server +
            (cfg.TLS ? ", TLS 1.3 con el nombre " + serverNameFor(cfg) : std::string(", sin TLS (\"tls\": false)")) +
            "\n";
  detail += "túneles activos: " + std::to_string(enabled) + " de " + std::to_string(cfg.Tunnels.size()) + names;

  const bool canDial = dialable(cfg.Server);
  std::string problem, hint;
  if (auto valid = validate(cfg); !valid) {
    problem = valid.error().message();
    hint = hintForInvalid(problem);
  } else if (!canDial) {
    problem = "dirección del gateway inválida: " + cfg.Server;
    hint = "Escriba \"server\" como host:puerto, por ejemplo " + std::string(kDefaultGatewayHost) + ":7001.";
  } else if (enabled == 0) {
    problem = "ningún túnel activo";
    hint = "Active al menos un túnel en la página de administración.";
  }
  if (problem.empty()) {
    emit(timer.passed("config", "Configuración", detail));
  } else {
    emit(timer.failed("config", "Configuración", detail + "\n" + problem, hint));
  }
  return canDial;
}

void checkGatewayRoad(const Config& cfg, std::chrono::milliseconds timeout, const StepSink& emit) {
  const auto hp = splitHostPort(cfg.Server, PortIs::Required);
  const std::string host(hp->host), port(hp->port);

  StepTimer proxyTimer;
  const ProxyChoice choice = gatewayProxyChoiceFor(cfg.Server);
  const auto proxyURL = boost::urls::parse_uri(choice.url);
  if (!choice.url.empty() &&
      (!proxyURL || !equalsIgnoreCaseASCII(proxyURL->scheme(), "http") || proxyURL->host().empty())) {
    emit(proxyTimer.failed("gateway.proxy", "Proxy hacia el gateway",
                           proxyChoiceText(choice, host) + "\nsolo se admiten proxies http://",
                           "Escriba el proxy como http://host:puerto."));
    return;
  }
  emit(proxyTimer.passed("gateway.proxy", "Proxy hacia el gateway", proxyChoiceText(choice, host)));

  ProbeConnection conn(timeout);
  if (choice.url.empty()) {
    if (!resolveAndConnect(conn, host, port, Hop::Gateway, emit)) return;
  } else {
    // libcurl's port for a proxy URL that names none.
    const std::string proxyPort = proxyURL->has_port() ? std::string(proxyURL->port()) : "1080";
    {
      ProbeConnection toProxy(timeout);
      if (!resolveAndConnect(toProxy, std::string(proxyURL->host_address()), proxyPort, Hop::Proxy, emit)) return;
    }
    StepTimer connectTimer;
    const std::string title = "CONNECT del proxy al gateway";
    long answer = 0;
    auto tunnel = openProxyTunnel(choice.url, cfg.Server, timeout, std::stop_token(), &answer);
    if (!tunnel) {
      emit(connectTimer.failed("gateway.connect", title, tunnel.error().message(),
                               connectHint(answer, proxyURL->has_userinfo(), cfg.Server)));
      return;
    }
    if (const auto ec = conn.adopt(tunnel->handle, tunnel->ipv6)) {
      emit(connectTimer.failed("gateway.connect", title, "el túnel del proxy no pudo usarse: " + ec.message(),
                               "Envíe este informe al proveedor del servicio."));
      return;
    }
    emit(connectTimer.passed("gateway.connect", title,
                             "el proxy " + proxyDisplayName(choice.url) + " respondió " + std::to_string(answer) +
                                 " a CONNECT " + cfg.Server));
  }
  if (cfg.TLS) checkTLS(conn, cfg, emit);
}

}  // namespace vortlin
