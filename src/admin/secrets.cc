#include "admin/secrets.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <vector>

namespace vortlin::admin {

Result<std::string> randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return fail(std::string("random generator: ") + text);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return out;
}

bool secretsEqual(std::string_view presented, std::string_view secret) {
  if (presented.size() != secret.size() || secret.empty()) return false;
  return CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

}  // namespace vortlin::admin
