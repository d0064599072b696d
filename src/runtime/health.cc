#include "runtime/health.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/detached_thread.h"
#include "base/log.h"
#include "config/config.h"
#include "link/forward.h"
#include "link/local_http_client.h"
#include "runtime/app.h"

namespace vortlin {
namespace {

// Probes the local target of `t` and records the result under `sub`. Any HTTP
// answer counts as reachable; only getting none is a failure.
Result<> probe(App& app, const TunnelConfig& t, const std::string& sub, std::chrono::milliseconds timeout,
               std::optional<CertificateDigest>* untrusted = nullptr) {
  const std::string target = localURL(t);
  std::shared_ptr<LocalHTTPClient> client = newLocalHTTPClient(timeout);
  LocalRequest request;
  request.method = "GET";
  // Built like a relayed "/": the local path and query, never a fragment.
  const LocalTarget local = LocalTarget::parse(target);
  request.url = local.url ? buildTargetURL(*local.url, "/") : target + "/";
  request.readBody = false;
  request.trustedCertificate = parseTLSFingerprint(t.LocalTLSFingerprint);
  Result<> outcome;
  if (auto response = client->send(request, untrusted); !response) {
    outcome = std::unexpected(std::move(response.error()));
  }
  const std::string lastLocalError = outcome ? std::string() : outcome.error().message();
  app.setStatus(sub, [&](TunnelStatus& s) {
    s.LocalReachable = outcome.has_value();
    s.LastLocalError = lastLocalError;
  });
  return outcome;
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
  for (;;) {
    testAllLocal(app, options);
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

void testAllLocal(const std::shared_ptr<App>& app, const HealthOptions& options) {
  const Config cfg = app->config();
  for (const TunnelConfig& t : cfg.Tunnels) {
    if (!t.Enabled) continue;
    // Not tied to the run token: the probe's own time limit bounds it.
    auto started = startDetached([app, t, timeout = options.probeTimeout] { (void)probe(*app, t, t.Subdomain, timeout); });
    if (!started) log::line("health check of " + t.Subdomain + " not started: " + started.error().message());
  }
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
