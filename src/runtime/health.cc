#include "runtime/health.h"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/log.h"
#include "config/config.h"
#include "runtime/app.h"
#include "runtime/health_probe.h"
#include "runtime/health_probes.h"
#include "target/local_http_client.h"

namespace vortlin {
namespace {

// Probes the local target of `t` on the calling thread and records the
// result under `sub`.
Result<> probe(App& app, const TunnelConfig& t, const std::string& sub, std::chrono::milliseconds timeout,
               std::optional<CertificateDigest>* untrusted = nullptr) {
  const LocalRequest request = probeRequest(t);
  return recordProbe(app, sub, newLocalHTTPClient(timeout)->send(request, untrusted));
}

// Waits until `deadline` or until stop is requested; true when stopped.
bool waitUntilOrStopped(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return stop.stop_requested();
}

}  // namespace

void healthLoop(const std::shared_ptr<App>& app, std::stop_token runToken, const HealthOptions& options) {
  // Sweeps are paced by the clock, not by the end of the previous sweep; a
  // sweep only starts its probes and never waits for them.
  auto next = std::chrono::steady_clock::now();
  // Ends with the loop; probes still in flight then run to their end.
  std::unique_ptr<HealthProbes> probes;
  for (;;) {
    if (!probes) {
      // Without a thread for the probes this sweep is lost; the next tries again.
      auto started = HealthProbes::start(app, options.probeTimeout, options.maxProbeConnections);
      if (started) {
        probes = std::move(*started);
      } else {
        log::line(started.error().message());
      }
    }
    if (probes) testAllLocal(*app, *probes);
    // The periodic tick also reports failure log lines left out in a minute
    // that is over, so the count appears even when the failures stopped.
    app->traffic().flushFailureLog();
    next += options.period;
    // After a stall, one sweep at once and then back to the period (missed
    // ticks are not made up).
    if (const auto now = std::chrono::steady_clock::now(); next < now) next = now;
    if (waitUntilOrStopped(runToken, next)) return;
  }
}

void testAllLocal(const App& app, HealthProbes& probes) {
  Config cfg = app.config();
  std::vector<TunnelConfig> enabled;
  for (TunnelConfig& t : cfg.Tunnels) {
    if (t.Enabled) enabled.push_back(std::move(t));
  }
  probes.probe(std::move(enabled));
}

Result<> testTunnel(const std::shared_ptr<App>& app, const std::string& sub, const HealthOptions& options,
                    std::optional<CertificateDigest>* untrusted) {
  const Config cfg = app->config();
  for (const TunnelConfig& t : cfg.Tunnels) {
    if (t.Subdomain == sub) return probe(*app, t, sub, options.probeTimeout, untrusted);
  }
  return fail("túnel no encontrado");
}

}  // namespace vortlin
