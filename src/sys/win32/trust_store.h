// The machine's trusted roots on Windows: the system ROOT certificate store,
// handed to OpenSSL's verifier. Safe from any thread.
#pragma once

#include <openssl/ssl.h>

namespace vortlin::win32 {

// Adds every certificate of the local system's ROOT store to the context's
// verification store. Certificates OpenSSL cannot parse are skipped. Returns
// how many were added (0 also when the store cannot be opened).
int addSystemRootCertificates(SSL_CTX* ctx);

}  // namespace vortlin::win32
