#include "runtime/supervisor.h"

#include <thread>
#include <utility>

#include "base/cancellation.h"
#include "base/detached_thread.h"
#include "base/log.h"
#include "link/tunnel_run.h"
#include "runtime/app.h"

namespace vortlin {
namespace {

using RunFunction = decltype(SupervisorOptions::runTunnel);

// Keeps one tunnel connected for the life of its generation. Owns everything
// it uses, so it may outlive the supervisor that started it.
void tunnelManager(std::shared_ptr<App> app, std::stop_token generation, std::uint64_t generationNumber,
                   Config cfg, TunnelConfig t, RunFunction run, std::chrono::milliseconds pause) {
  const std::string& sub = t.Subdomain;
  const std::shared_ptr<TunnelObserver> observer = app->traffic().observerFor(sub);
  while (!generation.stop_requested()) {
    const std::function<void()> onRegistered = [&] {
      const auto now = std::chrono::system_clock::now();
      app->setConnectionStatus(sub, generationNumber, [now](TunnelStatus& s) {
        s.Connected = true;
        s.ConnectedAt = now;
        s.LastError.clear();
      });
    };
    const Error ended = run(generation, cfg, t, onRegistered, observer);
    // An empty message stands for a run that ended without an error.
    const bool failed = !ended.message().empty();
    app->setConnectionStatus(sub, generationNumber, [&](TunnelStatus& s) {
      s.Connected = false;
      if (failed) s.LastError = ended.message();
    });
    if (failed) log::line("[" + sub + "] connection ended: " + ended.message());
    if (sleepUnlessStopped(generation, pause)) return;
  }
}

}  // namespace

SupervisorOptions defaultSupervisorOptions() {
  SupervisorOptions options;
  options.runTunnel = [](std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                         const std::function<void()>& onRegistered,
                         const std::shared_ptr<TunnelObserver>& observer) {
    return runTunnel(std::move(stop), cfg, t, onRegistered, observer);
  };
  return options;
}

void supervisor(const std::shared_ptr<App>& app, std::stop_token runToken, const SupervisorOptions& options) {
  for (;;) {
    ChildStopSource generation(runToken);
    const std::uint64_t generationNumber = app->nextGeneration();
    const Config cfg = app->config();
    // A run reads the gateway's settings and its own tunnel, never the other
    // tunnels: each manager's copy leaves the list out, else N managers
    // would hold N copies of it (180 MiB at 1,000 tunnels).
    Config gateway = cfg;
    gateway.Tunnels = {};
    for (const TunnelConfig& t : cfg.Tunnels) {
      if (!t.Enabled) continue;
      auto started = startDetached([app, token = generation.token(), generationNumber, cfg = gateway, t,
                                    run = options.runTunnel, pause = options.pauseBetweenRuns]() mutable {
        tunnelManager(std::move(app), std::move(token), generationNumber, std::move(cfg), std::move(t),
                      std::move(run), pause);
      });
      if (!started) log::line("tunnel " + t.Subdomain + " not started: " + started.error().message());
    }
    const bool restart = app->takeRestart(runToken);
    generation.requestStop();
    if (!restart) return;
    // A plain pause: the run token does not cut it short.
    std::this_thread::sleep_for(options.pauseAfterRestart);
  }
}

}  // namespace vortlin
