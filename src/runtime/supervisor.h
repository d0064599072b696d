// The supervisor keeps one tunnel manager per enabled tunnel and replaces them
// all, generation by generation, when a restart is requested.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"
#include "config/config.h"
#include "link/forwarding_loop.h"
#include "link/tunnel_observer.h"
#include "link/tunnel_run.h"

namespace vortlin {

class App;

// The pause between the stop of a generation and the start of the next. The
// stopped connections write their last answers meanwhile and are closed
// before it ends (link/forwarding_loop.h), so the gateway has seen them go
// when the next generation registers the tunnels again.
inline constexpr std::chrono::milliseconds kPauseAfterRestart{300};
static_assert(kAnswerWindow < kPauseAfterRestart);

struct SupervisorOptions {
  // One connection run; runTunnel in production, a fake in tests. It must call
  // its fourth argument once the tunnel is registered. Its Config holds the
  // gateway's settings but no tunnel list (its tunnel is the TunnelConfig).
  // It returns the error that ended it, or nothing when it parked its idle
  // connection: it then calls its last argument once, with that error, when
  // it ends (see link/tunnel_run.h). An error with an empty message stands
  // for a run that ended without an error (last_error is kept, nothing is
  // logged). The observer reports the run's traffic into the App's Traffic.
  // Every manager owns a copy of this function.
  std::function<std::optional<Error>(std::stop_token, const Config&, const TunnelConfig&, const std::function<void()>&,
                                     const std::shared_ptr<TunnelObserver>&, RunEnded)>
      runTunnel;
  std::chrono::milliseconds pauseBetweenRuns{3000};
  std::chrono::milliseconds pauseAfterRestart = kPauseAfterRestart;
};

SupervisorOptions defaultSupervisorOptions();

// Runs on the caller's thread. Every generation gets a child token of
// runToken, a number from app->nextGeneration() and one manager per enabled
// tunnel, started on a detached thread of its own. A manager holds a thread
// only while a run needs one: a run that parks its idle connection gives it
// up, and the manager goes on on the thread that reports the run's end; the
// pause between runs is parked too (link/parking.h), and the next run starts
// on a new thread. The managers own a shared_ptr to the App and copies of the
// records they use, so they may outlive the supervisor. A
// manager's connection updates carry its generation number, so the late end
// of an ended generation's run cannot overwrite a newer generation's state
// (App::setConnectionStatus).
// Returns when runToken is cancelled, without waiting for the managers.
void supervisor(const std::shared_ptr<App>& app, std::stop_token runToken,
                const SupervisorOptions& options = defaultSupervisorOptions());

}  // namespace vortlin
