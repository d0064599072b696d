/*
 * Builds both version texts by asking each library at run time and adding the build's source note
 * where there is one.
 */
#include "link/library_versions.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <string_view>

#include "build_constants.h"

namespace vortlin {
namespace {

std::string described(std::string_view version, std::string_view bundledSource) {
  std::string out(version);
  if (!bundledSource.empty()) {
    out += " (bundled: ";
    out += bundledSource;
    out += ')';
  }
  return out;
}

}  // namespace

const LibraryVersions& libraryVersions() {
  // A local static is initialised once even when threads race, so the returned reference stays
  // valid.
  static const LibraryVersions versions{
      described(OpenSSL_version(OPENSSL_VERSION_STRING), kBundledOpenSSLSource),
      described(curl_version_info(CURLVERSION_NOW)->version, kBundledCurlSource),
  };
  return versions;
}

}  // namespace vortlin
