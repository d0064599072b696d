#include "runtime/supervisor.h"

#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/cancellation.h"
#include "base/detached_thread.h"
#include "base/log.h"
#include "link/parking.h"
#include "link/tunnel_run.h"
#include "runtime/app.h"

namespace vortlin {
namespace {

using RunFunction = decltype(SupervisorOptions::runTunnel);

// Keeps one tunnel connected for the life of its generation: runs one after
// another, a pause between them. Owns everything it uses, so it may outlive
// the supervisor that started it.
class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  TunnelManager(std::shared_ptr<App> app, std::stop_token generation, std::uint64_t generationNumber, Config cfg,
                TunnelConfig t, RunFunction run, std::chrono::milliseconds pause)
      : app_(std::move(app)),
        generation_(std::move(generation)),
        generationNumber_(generationNumber),
        cfg_(std::move(cfg)),
        t_(std::move(t)),
        run_(std::move(run)),
        pause_(pause),
        observer_(app_->traffic().observerFor(t_.Subdomain)) {}

  // Runs on the calling thread until the generation ends, a run parks (the
  // manager then goes on on the thread that reports that run's end) or a
  // run ends (the manager goes on after the pause, on a new thread).
  void keepConnected() { goOn(std::nullopt); }

 private:
  // `ended`: the end of the run before, to be reported first.
  void goOn(std::optional<Error> ended) {
    const std::function<void()> onRegistered = [this] {
      const auto now = std::chrono::system_clock::now();
      app_->setConnectionStatus(t_.Subdomain, generationNumber_, [now](TunnelStatus& s) {
        s.Connected = true;
        s.ConnectedAt = now;
        s.LastError.clear();
      });
    };
    for (;;) {
      if (ended) {
        reportEnd(*ended);
        if (pauseWithoutThread()) return;
        if (sleepUnlessStopped(generation_, pause_)) return;
      }
      if (generation_.stop_requested()) return;
      ended = run_(generation_, cfg_, t_, onRegistered, observer_,
                   [self = shared_from_this()](Error e) { self->goOn(std::move(e)); });
      if (!ended) return;  // parked
    }
  }

  // The pause before the next run, parked: the run starts after it on a
  // thread of its own, unless the generation ends first. False when there
  // is no parking to wait in (the caller's thread then waits).
  bool pauseWithoutThread() {
    Parking* parking = Parking::shared();
    if (parking == nullptr) return false;
    parking->parkUntil(std::chrono::steady_clock::now() + pause_, generation_,
                       [self = shared_from_this()](bool stopped) {
                         if (!stopped) self->startNextRun();
                       });
    return true;
  }

  // On the parking thread, which must not wait for the run.
  void startNextRun() {
    auto started = startDetached([self = shared_from_this()] { self->goOn(std::nullopt); });
    if (started) return;
    log::line("[" + t_.Subdomain + "] connection run not started: " + started.error().message() +
              "; trying again after the pause");
    (void)pauseWithoutThread();
  }

  void reportEnd(const Error& ended) {
    const std::string& sub = t_.Subdomain;
    // An empty message stands for a run that ended without an error.
    const bool failed = !ended.message().empty();
    app_->setConnectionStatus(sub, generationNumber_, [&](TunnelStatus& s) {
      s.Connected = false;
      if (failed) s.LastError = ended.message();
    });
    if (failed) log::line("[" + sub + "] connection ended: " + ended.message());
  }

  const std::shared_ptr<App> app_;
  const std::stop_token generation_;
  const std::uint64_t generationNumber_;
  const Config cfg_;
  const TunnelConfig t_;
  const RunFunction run_;
  const std::chrono::milliseconds pause_;
  const std::shared_ptr<TunnelObserver> observer_;
};

}  // namespace

SupervisorOptions defaultSupervisorOptions() {
  SupervisorOptions options;
  options.runTunnel = [](std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                         const std::function<void()>& onRegistered, const std::shared_ptr<TunnelObserver>& observer,
                         RunEnded endedLater) {
    return runTunnel(std::move(stop), cfg, t, onRegistered, observer, std::move(endedLater));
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
      auto manager = std::make_shared<TunnelManager>(app, generation.token(), generationNumber, gateway, t,
                                                     options.runTunnel, options.pauseBetweenRuns);
      auto started = startDetached([manager = std::move(manager)] { manager->keepConnected(); });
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
