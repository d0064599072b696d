#include "link/library_versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

namespace vortlin {

const LibraryVersions& libraryVersions() {
  static const LibraryVersions versions{
      OpenSSL_version(OPENSSL_VERSION_STRING),
      curl_version_info(CURLVERSION_NOW)->version,
  };
  return versions;
}

}  // namespace vortlin
