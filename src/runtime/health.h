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

struct HealthOptions {
  std::chrono::milliseconds period{10000};
  std::chrono::milliseconds probeTimeout{10000};
};

// Probes are detached threads owning a shared_ptr to the App and a copy of
// their tunnel; they are not tied to the run token (probeTimeout bounds them)
// and record their result even after the loop has ended. A probe writes only
// LocalReachable and LastLocalError. Any HTTP answer counts as reachable.

// Runs on the caller's thread until runToken is cancelled. First sweep at
// once, then one per period (paced by the clock; a late tick is not made up);
// never waits for its probes.
void healthLoop(const std::shared_ptr<App>& app, std::stop_token runToken,
                const HealthOptions& options = {});
// Starts one probe task per enabled tunnel and returns at once.
void testAllLocal(const std::shared_ptr<App>& app, const HealthOptions& options = {});
// Probes the first tunnel whose Subdomain equals sub, on the calling thread;
// "túnel no encontrado" when none. When the probe failed because the target's
// certificate was not trusted and `untrusted` is given, *untrusted receives
// the digest of the certificate the target presented.
Result<> testTunnel(const std::shared_ptr<App>& app, const std::string& sub,
                    const HealthOptions& options = {},
                    std::optional<CertificateDigest>* untrusted = nullptr);

}  // namespace vortlin
