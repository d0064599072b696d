/*
 * Runs a tunnel's local target through a chain of steps and emits a DiagnosisStep as each one
 * ends. checkTarget settles the address from the configuration, asks the proxy rules about it, and
 * for a direct target resolves, connects and, for https, shakes hands on one ProbeConnection.
 * checkRequest then sends the probe through the HTTP client, apart from that connection. A failed
 * step has already been emitted when its function returns, so callers just stop and add nothing.
 */
#include "diagnose/target_checks.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/host_port.h"
#include "diagnose/network_failure_reading.h"
#include "diagnose/probe_connection.h"
#include "diagnose/proxy_choice_text.h"
#include "link/tcp_socket.h"
#include "runtime/health_probe.h"
#include "sys/trusted_roots.h"
#include "target/local_http_client.h"
#include "target/proxy_env.h"

namespace vortlin {
namespace {

namespace ssl = boost::asio::ssl;

constexpr std::string_view kTrustHint =
    "El certificado del destino no es de confianza para este equipo (es habitual en cámaras, básculas y PLC): "
    "compare su huella SHA-256 con la que muestra el propio equipo y, si coincide, use «Probar destino» y luego "
    "«Confiar en este certificado» en la página de administración.";

// The context of the certificate step: the local HTTP client's rule for an
// HTTPS target (TLS 1.2 or later, the machine's trusted roots).
ssl::context targetContext() {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
  sys::trustMachineRoots(ctx.native_handle());
  ctx.set_verify_mode(ssl::verify_peer);
  return ctx;
}

// Parts shared by the steps of one tunnel: for Subdomain "scale" the key is "target.scale", and
// the steps add endings such as .dns or .tls.
struct Naming {
  std::string key;
  std::string prefix;  // of the titles
};

// Returns whether the request may follow. The verdict has two routes: with a pinned digest the
// leaf must equal it, without one the handshake itself must have succeeded.
bool checkCertificate(ProbeConnection& conn, const TunnelConfig& t, const std::string& host, const std::string& address,
                      const Naming& n, const StepSink& emit) {
  StepTimer timer;
  const std::string title = n.prefix + "certificado HTTPS";
  const std::optional<CertificateDigest> pinned = parseTLSFingerprint(t.LocalTLSFingerprint);
  ssl::context ctx = targetContext();
  const ProbeConnection::Handshake hs = conn.handshake(ctx, host, !pinned);
  const auto& chain = hs.facts.chain;
  // No certificate arrived, so there is nothing to compare under either route; this test also has
  // to come before chain.front().
  if (chain.empty()) {
    const std::string hint = hs.facts.failure == HandshakeFailure::NotTLS
                                 ? "El destino no habla HTTPS en " + address + ": ¿debería empezar por http://?"
                                 : "Compruebe que el servicio ofrece HTTPS en " + address + ".";
    emit(timer.failed(n.key + ".tls", title, hs.facts.errorText, hint));
    return false;
  }
  const std::string presented = "Cadena presentada:\n" + chainText(chain);
  const std::string digest = formatTLSFingerprint(chain.front().sha256);
  if (pinned) {
    // A match passes without a look at hs.facts.failure, so a self-signed certificate can pass by
    // its digest.
    if (chain.front().sha256 == *pinned) {
      emit(timer.passed(n.key + ".tls", title,
                        "presenta el certificado de confianza (local_tls_fingerprint " + digest + ")\n" + presented));
      return true;
    }
    emit(timer.failed(n.key + ".tls", title,
                      "presenta el certificado " + digest + ", no el de confianza (local_tls_fingerprint " +
                          formatTLSFingerprint(*pinned) + ")\n" + presented,
                      "El destino presenta otro certificado que el de confianza: si el equipo lo renovó o lo "
                      "cambiaron, compare la huella con la que muestra el propio equipo y, si coincide, use "
                      "«Probar destino» y luego «Confiar en este certificado» en la página de administración. Si no "
                      "coincide, en " +
                          address + " responde otro equipo: consulte a TI."));
    return false;
  }
  if (hs.facts.failure == HandshakeFailure::None) {
    emit(timer.passed(n.key + ".tls", title, hs.protocol + "; certificado válido para " + host + "\n" + presented));
    return true;
  }
  // A failed verification can be settled by pinning the certificate, so it gets the trust hint;
  // another failure is passed on with the report.
  const std::string hint =
      hs.facts.failure == HandshakeFailure::Verification ? std::string(kTrustHint) : "Envíe este informe a TI.";
  emit(timer.failed(n.key + ".tls", title, hs.facts.errorText + "\n" + presented, hint));
  return false;
}

void checkRequest(const TunnelConfig& t, std::chrono::milliseconds timeout, const Naming& n, const StepSink& emit) {
  StepTimer timer;
  const std::string title = n.prefix + "petición de prueba";
  const LocalRequest request = probeRequest(t);
  std::optional<CertificateDigest> untrusted;
  const Result<LocalResponse> response = newLocalHTTPClient(timeout)->send(request, &untrusted);
  // A reply passes whatever its status: a 404 or 500 still shows that the service answers.
  if (response) {
    emit(timer.passed(n.key + ".http", title,
                      "GET " + request.url + " → HTTP " + std::to_string(response->status) + " en " +
                          std::to_string(timer.elapsed().count()) + " ms"));
    return;
  }
  // Past the digest case the hint is chosen from this text, lowercased first so that "Timed out"
  // and "timed out" both count as a timeout.
  const std::string& error = response.error().message();
  std::string hint;
  // The digest is tested before the wording of the error, as it names the cause directly; it also
  // goes into the hint for comparison with the device.
  if (untrusted) {
    hint = std::string(kTrustHint) + " Huella presentada: " + formatTLSFingerprint(*untrusted) + ".";
  } else if (const std::string lower = lowerASCII(error);
             lower.find("timed out") != std::string::npos || lower.find("timeout") != std::string::npos) {
    hint =
        "El destino no respondió a tiempo: el servicio está colgado o sobrecargado; reinícielo o avise a quien lo "
        "mantiene.";
  } else {
    hint = "Compruebe que el servicio responde en " + request.url +
           " desde este equipo, por ejemplo con el "
           "navegador.";
  }
  emit(timer.failed(n.key + ".http", title, error, hint));
}

}  // namespace

void checkTarget(const TunnelConfig& t, std::chrono::milliseconds timeout, const StepSink& emit) {
  const Naming n{"target." + t.Subdomain, "Túnel " + t.Subdomain + ": "};
  StepTimer timer;
  if (auto valid = validate(t); !valid) {
    emit(timer.failed(n.key, n.prefix + "destino", valid.error().message(),
                      "Corrija el destino del túnel en la página de administración y guarde los cambios."));
    return;
  }
  const std::string url = localURL(t);
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || parsed->host().empty()) {
    emit(timer.failed(n.key, n.prefix + "destino", "dirección del destino inválida: " + url,
                      "Escriba el destino como http://host:puerto o https://host:puerto."));
    return;
  }
  const bool https = equalsIgnoreCaseASCII(parsed->scheme(), "https");
  const std::string host(parsed->host_address());
  // An https target without a port gets 443 and an http one 80; with :8443 written out, 8443 is
  // kept.
  const std::string port = parsed->has_port() ? std::string(parsed->port()) : (https ? "443" : "80");
  const std::string address = joinHostPort(host, port);

  const ProxyChoice proxy = ProxyEnv::process().choose(https ? "https" : "http", host, port);
  // The choice of a proxy is emitted as a passed step because nothing has been contacted yet; a
  // direct choice emits no step of its own.
  if (!proxy.url.empty()) {
    emit(timer.passed(n.key + ".proxy", n.prefix + "proxy", proxyChoiceText(proxy, host)));
  } else {
    ProbeConnection conn(timeout);
    StepTimer dnsTimer;
    const ProbeConnection::Resolution r = conn.resolve(host, port);
    if (r.error) {
      const NetworkReading reading = readResolveFailure(r.error, host, Hop::Target);
      emit(dnsTimer.failed(n.key + ".dns", n.prefix + "nombre del destino (DNS)", reading.diagnosis, reading.hint));
      return;
    }
    emit(dnsTimer.passed(n.key + ".dns", n.prefix + "nombre del destino (DNS)", host + " → " + r.addresses()));

    StepTimer tcpTimer;
    const ProbeConnection::Connection c = conn.connect(r.endpoints);
    if (c.error) {
      const NetworkReading reading = readConnectFailure(c.error, address, Hop::Target);
      emit(tcpTimer.failed(n.key + ".tcp", n.prefix + "conexión TCP", reading.diagnosis, reading.hint));
      return;
    }
    // Reads the last attempt as the one that connected, so it must follow the c.error test.
    emit(tcpTimer.passed(n.key + ".tcp", n.prefix + "conexión TCP",
                         "conectado a " + endpointText(c.attempts.back().to) + " desde " + c.local));
    // An http target skips the handshake; a refused certificate ends the checks before a request
    // is sent.
    if (https && !checkCertificate(conn, t, host, address, n, emit)) return;
  }
  checkRequest(t, timeout, n, emit);
}

void checkTargets(const Config& cfg, std::chrono::milliseconds timeout, const StepSink& emit) {
  // A target that fails returns to this loop, so the remaining tunnels are still checked; a
  // disabled one yields no step.
  for (const TunnelConfig& t : cfg.Tunnels) {
    if (t.Enabled) checkTarget(t, timeout, emit);
  }
}

}  // namespace vortlin
