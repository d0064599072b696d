/*
 * Turns the facts of a failed handshake into a Spanish diagnosis and hint through a chain of
 * tests. readGatewayTLSFailure sorts by kind of failure and passes certificate failures to
 * readVerification, which goes by OpenSSL's code: dates, then name, then issuer. For an
 * unrecognised issuer the leaf's marks and name decide between missing roots, interception and a
 * different server. Whatever fits no case ends in a general text that quotes the error.
 */
#include "diagnose/tls_failure_reading.h"

#include <openssl/x509_vfy.h>

namespace vortlin {
namespace {

// Past its end by more than this, a certificate's expiry more likely shows a
// clock that runs ahead than a certificate nobody renewed: the gateway's
// operator notices an expired certificate within hours, since every agent
// loses its connection.
constexpr std::time_t kFarFromTheDates = 7 * 24 * 3600;

std::string quotedName(const std::string& text) { return "«" + text + "»"; }

std::string namesOf(const CertificateFacts& c) {
  if (c.names.empty()) return quotedName(c.subject);
  std::string out;
  for (const std::string& n : c.names) out += (out.empty() ? "" : ", ") + n;
  return quotedName(out);
}

// Groups the codes that mean no path to a trusted root was found, self-signed certificates
// included; readVerification then looks at the leaf to tell the causes apart.
bool isUntrustedIssuer(long verify) {
  switch (verify) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return true;
    default: return false;
  }
}

TLSReading readVerification(const TLSHandshakeFacts& f) {
  // Prefers the certificate the check stopped at, then the leaf, then an empty record. The
  // argument of value_or is evaluated in either case, so the empty test has to guard
  // chain.front().
  const CertificateFacts failed = f.failedCertificate.value_or(f.chain.empty() ? CertificateFacts{} : f.chain.front());
  const std::string clock = "el reloj de este equipo marca " + utcText(f.now);
  const std::string who = quotedName(failed.subject);
  if (f.verifyResult == X509_V_ERR_CERT_NOT_YET_VALID) {
    // No CA issues a certificate that starts in the future.
    return {"El certificado " + who + " aún no es válido: vale desde " + utcText(failed.notBefore) + ", y " + clock +
                ". El reloj de este equipo está atrasado.",
            "Corrija la fecha, la hora y la zona horaria de este equipo y active la sincronización horaria (NTP); "
            "luego repita el diagnóstico."};
  }
  if (f.verifyResult == X509_V_ERR_CERT_HAS_EXPIRED) {
    const std::string when = "El certificado " + who + " venció el " + utcText(failed.notAfter) + ", y " + clock;
    // The limit is 604800 seconds: expired 9 days ago gives 777600 and blames the clock first, 4
    // days gives 345600 and reads as a plain expiry. Exactly seven days is still plain.
    if (f.now - failed.notAfter > kFarFromTheDates) {
      return {when + ", lejos de esa fecha: lo más probable es que el reloj de este equipo esté adelantado.",
              "Compruebe primero la fecha y la hora de este equipo: corríjalas y active la sincronización horaria "
              "(NTP). Si son correctas, el certificado del gateway venció: avise al proveedor del servicio."};
    }
    return {when + ".",
            "Si la fecha y la hora de este equipo son correctas, el certificado del gateway venció: avise al "
            "proveedor del servicio."};
  }
  if (f.verifyResult == X509_V_ERR_HOSTNAME_MISMATCH || f.verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH) {
    // The name is matched against the leaf, so its names are shown here and not those of the
    // failed certificate.
    const std::string names = f.chain.empty() ? who : namesOf(f.chain.front());
    return {"El certificado presentado es para " + names + ", no para " + f.name + ".",
            "Compruebe \"server_name\" y \"server\" en la configuración: deben nombrar el certificado del gateway. "
            "Si son correctos, en " +
                f.address + " responde otro servidor: avise al proveedor del servicio."};
  }
  if (isUntrustedIssuer(f.verifyResult)) {
    // The check may have stopped at an intermediate or a root, but the marks and the names tested
    // below belong to the leaf.
    const CertificateFacts leaf = f.chain.empty() ? failed : f.chain.front();
    const std::string issuer = quotedName(leaf.issuer);
    // Both marks are asked for, and before the name: a public certificate that matches the
    // gateway's name would otherwise read as interception on a machine with outdated roots.
    if (leaf.hasTransparencyProof && leaf.hasIssuerAccess) {
      return {"La cadena parece la de una autoridad pública (" + issuer +
                  "), pero este equipo no tiene su raíz "
                  "entre las de confianza.",
              "Actualice los certificados raíz del sistema (Windows Update o el paquete ca-certificates), o pida a "
              "TI que lo haga."};
    }
    // The right name from an issuer without those marks points to a certificate made on the way;
    // with a wrong name the text below takes it for another server.
    if (f.leafMatchesName) {
      return {"El certificado para " + f.name + " lo emitió " + issuer +
                  ", una autoridad en la que este equipo no "
                  "confía, y no lleva las marcas de los certificados de una autoridad pública: un equipo de la red "
                  "(cortafuegos, proxy o antivirus con inspección TLS) intercepta la conexión y presenta su propio "
                  "certificado.",
              "Pida a TI que excluya " + f.address +
                  " de la inspección TLS: la conexión del agente debe llegar sin "
                  "descifrar. El agente nunca acepta un certificado sustituido."};
    }
    return {"Se presentó un certificado para " + namesOf(leaf) + ", emitido por " + issuer +
                ", que este equipo no "
                "reconoce: en " +
                f.address + " responde otro servidor, no el gateway.",
            "Compruebe \"server\" y \"server_name\" en la configuración. Si son correctos, un equipo de la red "
            "desvía la conexión: consulte a TI."};
  }
  // Reached by codes outside the groups above, such as a revoked certificate; errorText is the
  // detail left to give.
  return {"La verificación del certificado falló: " + f.errorText + ".",
          "Envíe este informe al proveedor del servicio."};
}

}  // namespace

TLSReading readGatewayTLSFailure(const TLSHandshakeFacts& f) {
  switch (f.failure) {
    case HandshakeFailure::Verification: return readVerification(f);
    case HandshakeFailure::ProtocolVersion:
      return {"El servidor no acepta TLS 1.3 (" + f.errorText + ").",
              "El agente solo habla TLS 1.3. Si " + f.address +
                  " es el gateway, avise al proveedor del servicio; si "
                  "un equipo de la red intercepta el TLS, pida a TI que excluya ese destino."};
    case HandshakeFailure::NotTLS:
      return {"En " + f.address + " no responde un servidor TLS (" + f.errorText + ").",
              "Compruebe el puerto de \"server\" y la opción \"tls\" de la configuración; un proxy transparente o "
              "un portal de acceso de la red también dan este error."};
    case HandshakeFailure::ClosedByPeer:
      return {"La conexión se cortó durante el saludo TLS (" + f.errorText + ").",
              "Un cortafuegos o proxy de la red corta el TLS hacia " + f.address +
                  ", o ahí no responde el gateway: "
                  "pida a TI que permita TLS 1.3 hacia ese destino."};
    case HandshakeFailure::TimedOut:
      return {"El saludo TLS no terminó a tiempo.",
              "Algo en la red retiene la conexión (cortafuegos con inspección, proxy transparente): pida a TI que "
              "permita TLS directo hacia " +
                  f.address + "."};
    // These two share the general text after the switch. With no default label, compilers that
    // check enum switches can warn when a new enumerator is left out.
    case HandshakeFailure::None:
    case HandshakeFailure::Other: break;
  }
  return {"El saludo TLS falló: " + f.errorText + ".", "Envíe este informe al proveedor del servicio."};
}

}  // namespace vortlin
