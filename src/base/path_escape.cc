#include "base/path_escape.h"

namespace vortlin {

bool keptInPath(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@': return true;
    default: return false;
  }
}

std::size_t escapedPathLength(std::string_view path) noexcept {
  std::size_t n = path.size();
  for (const char ch : path) {
    if (!keptInPath(static_cast<unsigned char>(ch))) n += 2;
  }
  return n;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keptInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace vortlin
