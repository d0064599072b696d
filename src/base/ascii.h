// ASCII-only helpers for protocol tokens (HTTP header names and the like),
// where Unicode case rules must not apply.
#pragma once

#include <string_view>

namespace vortlin {

// True when a and b are equal with ASCII letters compared regardless of case.
constexpr bool equalsIgnoreCaseASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vortlin
