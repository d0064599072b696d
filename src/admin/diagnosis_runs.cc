#include "admin/diagnosis_runs.h"

#include <mutex>

#include "admin/handlers.h"
#include "admin/router.h"
#include "base/detached_thread.h"
#include "diagnose/diagnosis.h"
#include "runtime/app.h"

namespace vortlin::admin {

struct DiagnosisRuns::State {
  mutable std::mutex mu;
  View last;  // guarded by mu
};

DiagnosisRuns::DiagnosisRuns(std::chrono::milliseconds timeout) : timeout_(timeout), s_(std::make_shared<State>()) {}

Result<DiagnosisRuns::View> DiagnosisRuns::start(const std::shared_ptr<App>& app) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(s_->mu);
    if (s_->last.running) return s_->last;
    id = s_->last.id + 1;
    s_->last = View{id, true, {}};
  }
  DiagnosisOptions options;
  options.timeout = timeout_;
  const Config cfg = app->config();
  options.adminAddress = cfg.AdminListen;
  options.agentStatus = [app]() -> Result<Status> { return app->snapshot(); };
  auto started = startDetached([state = s_, cfg, options, path = app->configPath(), id] {
    runDiagnosis(cfg, path, options, [&](const DiagnosisStep& step) {
      std::lock_guard lock(state->mu);
      if (state->last.id == id) state->last.report.steps.push_back(step);
    });
    std::lock_guard lock(state->mu);
    if (state->last.id == id) state->last.running = false;
  });
  std::lock_guard lock(s_->mu);
  if (!started) {
    s_->last.running = false;
    return fail("no se pudo iniciar el diagnóstico: " + started.error().message());
  }
  return s_->last;
}

DiagnosisRuns::View DiagnosisRuns::view() const {
  std::lock_guard lock(s_->mu);
  return s_->last;
}

void diagnoseHandler(DiagnosisRuns& runs, const std::shared_ptr<App>& app, HttpResponse& res, const HttpRequest& req) {
  Result<DiagnosisRuns::View> view;
  if (req.method == "POST") {
    view = runs.start(app);
  } else if (req.method == "GET") {
    view = runs.view();
  } else {
    writeMethodNotAllowed(res);
    return;
  }
  if (!view) {
    writeError(res, 500, view.error().message());
    return;
  }
  writeJSON(res, 200, [&](json::Writer& w) {
    w.beginObject();
    w.key("id");
    w.integer(static_cast<std::int64_t>(view->id));
    w.key("running");
    w.boolean(view->running);
    w.key("ok");
    w.boolean(!view->running && view->report.ok());
    w.key("steps");
    w.beginArray();
    for (const DiagnosisStep& step : view->report.steps) writeStepJSON(w, step);
    w.endArray();
    w.endObject();
  });
}

}  // namespace vortlin::admin
