// The check of a local target's TLS certificate, in place of OpenSSL's own:
// with a trusted SHA-256 digest only the target's certificate counts (its
// digest must be the trusted one); without one, OpenSSL's chain verification
// decides, after the presented certificate's digest has been noted. Either
// way the transfer learns which certificate the target presented.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <optional>

#include "config/config.h"

namespace vortlin {

// Written only during a handshake, on the thread that drives the transfer
// (or a later one on the same handle or multi handle, never at once).
struct PeerCertificateCheck {
  std::optional<CertificateDigest> trusted;    // fixed before the first handshake
  std::optional<CertificateDigest> presented;  // the target's certificate, once seen
  bool refused = false;                        // presented but not the trusted digest
};

// Makes `check` the certificate check of every handshake on `context`. The
// context keeps its own reference, freed with it: a pooled connection can
// outlive the transfer that opened it. False when OpenSSL could not take it
// (out of memory); the context must then not be used.
bool attachPeerCertificateCheck(SSL_CTX* context, std::shared_ptr<PeerCertificateCheck> check);

}  // namespace vortlin
