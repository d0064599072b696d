/*
 * Runs the agent's routine on a detached thread while the calling thread turns control requests
 * into status reports. The two meet in the inbox: requests and the routine's result arrive there
 * under one mutex, and the handler loop takes them out one at a time. A stop request travels the
 * other way, through a stop token.
 */
#include "host/service_handler.h"

#include <string>
#include <utility>

#include "base/detached_thread.h"
#include "base/log.h"
#include "config/config_file.h"
#include "host/run.h"

namespace vortlin::service {

void ServiceInbox::postChange(const ChangeRequest& request) {
  {
    std::lock_guard lock(mu_);
    changes_.push_back(request);
  }
  cv_.notify_all();
}

void ServiceInbox::deliverResult(Result<> result) {
  {
    std::lock_guard lock(mu_);
    // The first result stands, so a waiter that has seen it can rely on it.
    if (result_) return;
    result_.emplace(std::move(result));
  }
  cv_.notify_all();
}

ServiceInbox::Event ServiceInbox::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return result_.has_value() || !changes_.empty(); });
  // Once a result is there, requests still queued are no longer handed out.
  if (result_) {
    // The result is left in place: it stays delivered for waitForResult.
    return Event(std::in_place_index<1>, *result_);
  }
  ChangeRequest request = changes_.front();
  changes_.pop_front();
  return Event(std::in_place_index<0>, request);
}

bool ServiceInbox::waitForResult(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return result_.has_value(); });
}

ExecuteResult execute(ServiceDispatcher& dispatcher, const std::shared_ptr<ServiceInbox>& inbox, RunRoutine run,
                      const ExecuteOptions& options) {
  dispatcher.report(Status{State::StartPending, 0});

  std::stop_source runSource;  // derived from no other token
  // The thread owns its inbox reference, routine and token, and does not touch the dispatcher,
  // because it may still run after this function has returned.
  auto started =
      startDetached([inbox, run = std::move(run), token = runSource.get_token()] { inbox->deliverResult(run(token)); });
  if (!started) {
    log::line("service: the run could not start: " + started.error().message());
    return ExecuteResult{false, 1};
  }

  dispatcher.report(Status{State::Running, acceptStop | acceptShutdown});

  for (;;) {
    ServiceInbox::Event event = inbox->next();
    if (event.index() == 1) {
      // The run ended by itself; its error is not reported beyond the code.
      runSource.request_stop();
      // Code 1 applies even if the routine returned success: ending without a request counts as a
      // failure.
      return ExecuteResult{false, 1};
    }
    const ChangeRequest& request = std::get<0>(event);
    if (request.code == controlInterrogate) {
      // Answers with the status recorded in the request; unknown codes fall through and are
      // ignored.
      dispatcher.report(request.current);
      continue;
    }
    if (request.code == controlStop || request.code == controlShutdown) break;
  }

  dispatcher.report(Status{State::StopPending, 0});
  runSource.request_stop();
  // The outcome of the wait is ignored: after a requested stop the exit code is 0 even if the
  // limit passes first.
  inbox->waitForResult(options.stopWaitLimit);
  return ExecuteResult{false, 0};
}

std::uint32_t runServiceHandler(ServiceDispatcher& dispatcher, const std::shared_ptr<ServiceInbox>& inbox,
                                RunRoutine run, const ExecuteOptions& options) {
  ExecuteResult result = execute(dispatcher, inbox, std::move(run), options);
  Status stopped{State::Stopped, 0};
  stopped.win32ExitCode = result.exitCode;
  dispatcher.report(stopped);
  return result.exitCode;
}

RunRoutine agentRunRoutine(std::string configPath) {
  // Loading happens when the routine is called, on the run thread, so a bad configuration arrives
  // as a run result and ends the service with code 1.
  return [configPath = std::move(configPath)](std::stop_token runToken) -> Result<> {
    Result<Config> loaded = loadOrCreateConfig(configPath);
    if (!loaded) return fail(std::move(loaded.error()));
    return runApplication(std::move(runToken), configPath, *loaded);
  };
}

}  // namespace vortlin::service
