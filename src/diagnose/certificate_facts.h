// What a diagnosis shows of a TLS certificate and of the chain a server
// presented: names, validity, SHA-256, and the marks that tell a public CA's
// certificate from one made on the spot (by a network appliance that
// inspects TLS, for instance). Read with OpenSSL; the results are plain
// values. Safe from any thread.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"

namespace vortlin {

struct CertificateFacts {
  std::string subject;  // one line, most significant part last ("CN=gw.example, O=Example")
  std::string issuer;
  std::time_t notBefore = 0;  // UTC
  std::time_t notAfter = 0;
  CertificateDigest sha256{};
  std::vector<std::string> names;  // subjectAltName: DNS names and IP addresses
  bool selfIssued = false;         // issued by itself (subject and issuer the same)
  // Every certificate a public CA issues for a server today carries signed
  // Certificate Transparency timestamps and says where its issuer and
  // revocation status are found (Authority Information Access); the ones a
  // TLS-inspecting appliance makes on the spot usually carry neither.
  bool hasTransparencyProof = false;
  bool hasIssuerAccess = false;
};

CertificateFacts describeCertificate(X509* cert);
// The chain in the order given, leaf first as servers send it.
std::vector<CertificateFacts> describeChain(STACK_OF(X509) * chain);

// Whether `cert` is valid for `name`: a DNS name (wildcards over one label)
// or an IP address.
bool certificateMatchesName(X509* cert, const std::string& name);

// "2026-03-01 10:00:00 UTC".
std::string utcText(std::time_t t);

// The chain for people, one block per certificate:
//   1. CN=gw.example
//      emisor: CN=Example CA
//      válido: 2026-01-01 00:00:00 UTC a 2026-04-01 00:00:00 UTC
//      SHA-256: AB:CD:...
std::string chainText(const std::vector<CertificateFacts>& chain);

}  // namespace vortlin
