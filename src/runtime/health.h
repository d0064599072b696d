// Local target health checks: a sweep of every enabled tunnel at start and
// every 10 s, and on-demand probes for the admin test.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

class App;

class HealthProbes;

struct HealthOptions {
  std::chrono::milliseconds period{10000};
  std::chrono::milliseconds probeTimeout{10000};
  // The sweeps' probes running at once; 0: a share of the descriptor limit.
  long maxProbeConnections = 0;
};

// The sweeps' probes are transfers on one thread of their own (see
// health_probes.h) that holds the App; they are not tied to the run token
// (probeTimeout bounds them) and record their result even after the loop
// has ended. A probe writes only LocalReachable and LastLocalError. Any HTTP
// answer counts as reachable.

// Runs on the caller's thread until runToken is cancelled. First sweep at
// once, then one per period (paced by the clock; a late tick is not made up);
// never waits for its probes.
void healthLoop(const std::shared_ptr<App>& app, std::stop_token runToken, const HealthOptions& options = {});
// Hands a probe of every enabled tunnel to `probes` and returns at once.
void testAllLocal(const App& app, HealthProbes& probes);
// Probes the first tunnel whose Subdomain equals sub, on the calling thread;
// "túnel no encontrado" when none. When the probe failed because the target's
// certificate was not trusted and `untrusted` is given, *untrusted receives
// the digest of the certificate the target presented.
Result<> testTunnel(const std::shared_ptr<App>& app, const std::string& sub, const HealthOptions& options = {},
                    std::optional<CertificateDigest>* untrusted = nullptr);

}  // namespace vortlin
