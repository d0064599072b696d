// "host:port" addresses as the configuration and the command line write them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vortlin {

// Splits "host:port" at its last colon; brackets around an IPv6 host are removed.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

}  // namespace vortlin
