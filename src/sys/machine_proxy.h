// The machine-wide web proxy setting of the system. A service runs under a
// system account, where no user's browser setting applies; administrators
// set the proxy for such programs machine-wide instead.
#pragma once

#include <optional>
#include <string>

namespace vortlin::sys {

struct MachineProxySetting {
  // As the system stores them: the proxy list ("host:port", or per scheme
  // "http=host:port;https=host:port") and the bypass list ("<local>;*.corp").
  std::string proxy;
  std::string bypass;
};

// Windows: WinHTTP's default proxy configuration (`netsh winhttp set proxy`,
// stored under HKLM), read afresh on every call; nullopt when it says direct
// access or cannot be read. Elsewhere there is no such setting: nullopt.
// Safe from any thread.
std::optional<MachineProxySetting> machineProxySetting();

}  // namespace vortlin::sys
