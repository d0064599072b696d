// The supervisor keeps one tunnel manager per enabled tunnel and replaces them
// all, generation by generation, when a restart is requested.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

class App;

struct SupervisorOptions {
  // One connection run; runTunnel in production, a fake in tests.
  std::function<Error(std::stop_token, const Config&, const TunnelConfig&, const std::function<void()>&)> runTunnel;
  std::chrono::milliseconds pauseBetweenRuns{3000};
  std::chrono::milliseconds pauseAfterRestart{300};
};

SupervisorOptions defaultSupervisorOptions();

// Returns when runToken is cancelled, without waiting for the managers.
void supervisor(const std::shared_ptr<App>& app, std::stop_token runToken,
                const SupervisorOptions& options = defaultSupervisorOptions());

}  // namespace vortlin
