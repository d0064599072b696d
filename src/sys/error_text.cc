/*
 * Builds the program's error texts from errno values and the C library's wording.
 */
#include "sys/error_text.h"

#include <cstring>

namespace vortlin::sys {

std::string reasonText(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    // ASCII capitals lie 32 below their small letters: 'N' (78) becomes 'n' (110).
    reason[0] = static_cast<char>(reason[0] + 32);
  }
  return reason;
}

Error systemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + reasonText(err));
}

}  // namespace vortlin::sys
