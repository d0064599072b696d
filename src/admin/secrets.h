// The two operations every secret of the admin interface needs (the admin
// key, login codes, session ids): making one and comparing one. Pure apart
// from OpenSSL's generator; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::admin {

// `bytes` bytes from OpenSSL's generator, as 2 x `bytes` lower-case
// hexadecimal digits. Fails only when the generator does (not seeded).
Result<std::string> randomHex(std::size_t bytes);

// Whether `presented` equals `secret`. Its time depends on the lengths only,
// never on where the texts first differ (CRYPTO_memcmp), so a caller cannot
// guess a secret byte by byte from the time an answer takes. The length of a
// secret is not secret.
bool secretsEqual(std::string_view presented, std::string_view secret);

}  // namespace vortlin::admin
