// The configuration and status table of an App under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.h"
#include "runtime/app.h"

namespace vortlin::testing {

// A valid configuration with `tunnels`: agent "agent-1" of device "Planta",
// gateway 127.0.0.1:7001 over TLS as "gateway.test", a token, the default
// admin address.
Config configWith(std::vector<TunnelConfig> tunnels);

// An enabled (or disabled) tunnel "T <sub>" to 127.0.0.1:`port`.
TunnelConfig localTunnel(std::string sub, std::int64_t port = 8080, bool enabled = true);

// The status entry of `sub`; a test failure and an empty entry when there
// is none.
TunnelStatus statusEntry(const App& app, const std::string& sub);

}  // namespace vortlin::testing
