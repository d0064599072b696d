// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding required).
// Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::base64 {

// Length of the Base64 text for `n` input bytes.
constexpr std::size_t encodedLength(std::size_t n) noexcept { return (n + 2) / 3 * 4; }

// Appends the Base64 text of `data` to `out` (no line breaks). Grows `out` once.
// REQUIRES: `data` does not alias `out`.
void appendEncoded(std::string& out, std::string_view data);

// Encodes bytes that arrive in pieces into one Base64 text: whole 3-byte
// groups are written at once, up to two bytes wait for the next piece, and
// finish() writes them with padding. The text equals the encoding of all
// pieces joined. Not thread-safe; one stream per object.
class StreamEncoder {
 public:
  void append(std::string& out, std::string_view piece);
  void finish(std::string& out);

 private:
  unsigned char held_[2] = {0, 0};
  std::size_t heldCount_ = 0;
};

inline std::string encode(std::string_view data) {
  std::string out;
  appendEncoded(out, data);
  return out;
}

// Strict decoding: carriage returns and line feeds anywhere are skipped; any
// other byte outside the alphabet, missing or misplaced padding, a length
// that is not a multiple of four, or padding followed by more data is an
// error. Empty text decodes to empty bytes.
Result<std::string> decode(std::string_view text);

}  // namespace vortlin::base64
