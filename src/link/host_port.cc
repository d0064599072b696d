/*
 * Cuts address text into host and port strings, leaving both unchecked: either may come back
 * empty.
 */
#include "link/host_port.h"

namespace vortlin {

Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("address " + std::string(address) + ": missing port in address");
  std::string_view host = address.substr(0, colon);
  // For "[::1]:443" the last colon is at index 5, giving "::1" and "443".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

}  // namespace vortlin
