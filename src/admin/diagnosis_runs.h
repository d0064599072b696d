// The diagnoses the admin page asks the agent for (POST /api/diagnose): the
// checks of diagnose/diagnosis.h with the live configuration and the agent's
// own view of its tunnels, so they run with the service's environment (its
// proxy variables, its account's trusted roots). One run at a time, on a
// thread of its own that holds what it needs; a request while one runs gets
// that one. Its steps are kept as they finish, so the page shows them while
// the rest still runs; only the last run is kept. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "admin/http_message.h"
#include "base/error.h"
#include "diagnose/diagnosis_report.h"

namespace vortlin {
class App;
}

namespace vortlin::admin {

class DiagnosisRuns {
 public:
  // Each network step of a run within `timeout`.
  explicit DiagnosisRuns(std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000));

  struct View {
    std::uint64_t id = 0;  // 0: none has run yet
    bool running = false;
    DiagnosisReport report;  // the steps finished so far
  };

  // Starts a run on `app` unless one is running; either way the view of the
  // run that now runs. Fails when no thread can be started.
  Result<View> start(const std::shared_ptr<App>& app);
  View view() const;

 private:
  struct State;
  const std::chrono::milliseconds timeout_;
  std::shared_ptr<State> s_;
};

// POST: starts (or joins) a run and answers its view; GET: the last run's
// view, {"id", "running", "ok", "steps"} ("ok" true only for a finished run
// whose every step passed). Other methods 405.
void diagnoseHandler(DiagnosisRuns& runs, const std::shared_ptr<App>& app, HttpResponse& res, const HttpRequest& req);

}  // namespace vortlin::admin
