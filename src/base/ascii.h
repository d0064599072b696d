// ASCII-only helpers for protocol tokens (HTTP header names, URL schemes, host
// names and the like), where Unicode case rules must not apply: only the
// letters A-Z and a-z change or compare without regard to case.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortlin {

constexpr char toLowerASCII(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char toUpperASCII(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `s` with its ASCII letters in lower case; every other byte unchanged.
inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = toLowerASCII(c);
  return out;
}

// True when a and b are equal with ASCII letters compared regardless of case.
constexpr bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
  }
  return true;
}

// True when `text` begins with `prefix`, ASCII letters compared regardless of case.
constexpr bool startsWithIgnoreCaseASCII(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalsIgnoreCaseASCII(text.substr(0, prefix.size()), prefix);
}

}  // namespace vortlin
