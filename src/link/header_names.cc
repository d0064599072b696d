/*
 * Checks header text byte by byte against fixed ASCII sets, independent of locale, and recases
 * only names that pass the token check.
 */
#include "link/header_names.h"

#include "base/ascii.h"

namespace vortlin {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61); bytes from 0x80 up keep their high bit and
  // fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isHTTPToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool hasLineBreakOrNul(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string canonicalHeaderKey(std::string_view name) {
  if (!isHTTPToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? toUpperASCII(c) : toLowerASCII(c);
    upper = c == '-';
  }
  return out;
}

}  // namespace vortlin
