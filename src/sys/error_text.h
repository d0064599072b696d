// Error texts for failed system calls, written the way the rest of the
// program's error texts read: "op path: reason", the reason lower-cased at
// its start ("permission denied").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::sys {

// The C library's text for the errno value `err`, lower-cased at its start
// (unless it begins with an abbreviation).
std::string reasonText(int err);

// "op path: reasonText(err)".
Error systemError(std::string_view op, const std::string& path, int err);

}  // namespace vortlin::sys
