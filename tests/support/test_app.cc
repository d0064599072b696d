/*
 * Supplies tests with a filled-in Config and tunnel entries, and finds one tunnel's status by its
 * subdomain in an App's snapshot.
 */
#include "support/test_app.h"

#include <gtest/gtest.h>

#include <utility>

namespace vortlin::testing {

Config configWith(std::vector<TunnelConfig> tunnels) {
  Config c;
  c.Name = "Planta";
  c.AgentID = "agent-1";
  c.Server = "127.0.0.1:7001";
  c.ServerName = "gateway.test";
  c.Token = "token-0123456789abcdef0123456789";
  c.AdminListen = "127.0.0.1:7075";
  c.TLS = true;
  c.Tunnels = std::move(tunnels);
  return c;
}

TunnelConfig localTunnel(std::string sub, std::int64_t port, bool enabled) {
  return TunnelConfig{"T " + sub, sub, "127.0.0.1", port, enabled};
}

TunnelStatus statusEntry(const App& app, const std::string& sub) {
  for (const TunnelStatus& s : app.snapshot().Tunnels) {
    if (s.Subdomain == sub) return s;
  }
  // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with the empty
  // entry.
  ADD_FAILURE() << "no entry for " << sub;
  return {};
}

}  // namespace vortlin::testing
