// A whole diagnosis of the agent's roads, in order: the configuration, the
// road to the gateway (link/, through its proxy when the agent would take
// one), the local target of every enabled tunnel, and the running agent's
// view. It never registers a tunnel and never sends the token or the admin
// key anywhere, so it cannot disturb a running agent. Runs on the calling
// thread for as long as its steps take; each network step is bounded by
// `timeout`.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "diagnose/diagnosis_report.h"
#include "diagnose/step_sink.h"
#include "runtime/app.h"

namespace vortlin {

struct DiagnosisOptions {
  // Each network step: as long as a connection run's connect may take.
  std::chrono::milliseconds timeout{10'000};
  // The running agent's status document, or why none answered; asked after
  // the roads were checked. Unset: the agent's view is left out.
  std::function<Result<Status>()> agentStatus;
  std::string adminAddress;  // where agentStatus asks, for the report
};

// `config` is the configuration as loaded from `configPath`, or why it could
// not be. Every finished step goes to `onStep` at once (when given) and into
// the report.
DiagnosisReport runDiagnosis(const Result<Config>& config, const std::string& configPath,
                             const DiagnosisOptions& options, const StepSink& onStep = {});

}  // namespace vortlin
