#include "sys/trusted_roots.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace vortlin::sys {

namespace {

// OpenSSL's default trust locations, which honour SSL_CERT_FILE and
// SSL_CERT_DIR; libcurl would otherwise use its own compiled-in bundle.
std::pair<std::string, std::string> trustLocations() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return {file != nullptr && *file != '\0' ? file : X509_get_default_cert_file(),
          dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir()};
}

}  // namespace

void trustMachineRoots(SSL_CTX* ctx) {
  SSL_CTX_set_default_verify_paths(ctx);  // honours SSL_CERT_FILE and SSL_CERT_DIR
}

void trustMachineRootsForTransfer(CURL* h) {
  const auto [caFile, caDir] = trustLocations();
  curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
}

}  // namespace vortlin::sys
