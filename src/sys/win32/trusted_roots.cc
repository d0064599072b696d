#include "sys/trusted_roots.h"

#include <openssl/x509.h>

#include <cstdlib>

#include "sys/win32/trust_store.h"

namespace vortlin::sys {

void trustMachineRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
  win32::addSystemRootCertificates(ctx);  // Windows keeps its roots in the system store
}

RootLocations machineRootLocations() {
  // The machine's roots are the Windows certificate store; a file or
  // folder named in the environment is trusted as well.
  RootLocations roots{.systemStore = true};
  if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) roots.file = f;
  if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) roots.folder = d;
  return roots;
}

}  // namespace vortlin::sys
