// What a failed TLS handshake with the gateway means, for a technician on
// site: from the facts of the handshake (OpenSSL's verification result, the
// chain presented, the machine's clock) one diagnosis and one hint, in
// Spanish. An issuer the machine does not trust on a certificate made for
// the gateway's name without a public CA's marks reads as TLS inspection by a
// network appliance; a certificate outside its dates while the clock is far
// from them reads as the clock; a name mismatch, a server that refuses TLS 1.3
// or is no TLS server at all, each their own. Pure.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "diagnose/certificate_facts.h"

namespace vortlin {

enum class HandshakeFailure {
  None,
  Verification,     // the certificate check failed: see verifyResult
  ProtocolVersion,  // the server refused TLS 1.3, or offered only an older version
  NotTLS,           // what came back is no TLS at all
  ClosedByPeer,     // the connection was closed or reset during the handshake
  TimedOut,
  Other,
};

struct TLSHandshakeFacts {
  HandshakeFailure failure = HandshakeFailure::None;
  std::string errorText;                              // OpenSSL's (or the system's) text of the failure
  std::string name;                                   // the name the certificate was checked for
  std::string address;                                // "host:port" as configured
  long verifyResult = 0;                              // X509_V_OK or the X509_V_ERR_* of the check
  std::optional<CertificateFacts> failedCertificate;  // the one the check stopped at
  std::vector<CertificateFacts> chain;                // as presented, leaf first
  bool leafMatchesName = false;
  std::time_t now = 0;  // the machine's clock during the handshake
};

struct TLSReading {
  std::string diagnosis;
  std::string hint;
};

// REQUIRES: facts.failure is not None.
TLSReading readGatewayTLSFailure(const TLSHandshakeFacts& facts);

}  // namespace vortlin
