#include "target/header_names.h"

#include <array>

#include "base/ascii.h"

namespace vortlin {
namespace {

// RFC 9110 tchar, as a table: every header name and method of a relayed
// request and answer is checked byte by byte.
constexpr std::array<bool, 256> kTokenChars = alphanumericsAnd("!#$%&'*+-.^_`|~");

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

}  // namespace

bool isHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hasLineBreakOrNul(std::string_view text) {
  // A plain loop: find_first_of searches the three bytes once per byte of text.
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= '\r' && (c == '\r' || c == '\n' || c == 0)) return true;
  }
  return false;
}

std::string canonicalHeaderKey(std::string_view name) {
  // One pass: the name is checked while its canonical form is written.
  std::string out(name.size(), '\0');
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!isTokenChar(c)) return std::string(name);
    out[i] = upper ? toUpperASCII(name[i]) : toLowerASCII(name[i]);
    upper = c == '-';
  }
  return out;
}

}  // namespace vortlin
