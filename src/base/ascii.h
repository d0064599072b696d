// ASCII-only helpers for protocol tokens (HTTP header names, URL schemes, host
// names and the like), where Unicode case rules must not apply: only the
// letters A-Z and a-z change or compare without regard to case.
#pragma once

#include <array>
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

// `s` without the spaces and tabs around it (the optional white space of
// HTTP header values and of lists in environment variables).
constexpr std::string_view trimBlanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte table that holds the ASCII letters and digits plus the bytes of
// `extra`: the character classes of protocol grammars, checked a byte at a
// time on hot paths.
constexpr std::array<bool, 256> alphanumericsAnd(std::string_view extra) noexcept {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (const char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

}  // namespace vortlin
