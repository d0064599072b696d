// The service handler's state machine (`Execute`), independent of the service
// manager it runs under. The platform layer adapts a real dispatcher (Windows
// service control manager, systemd) to ServiceDispatcher and ServiceInbox;
// tests drive it with fakes.
//
// Status reports, in order: start pending at entry; running (accepting stop
// and shutdown) right after the run task starts; stop pending on a stop or
// shutdown request. The stopped report after Execute returns is the caller's
// (see runServiceHandler). States, control masks and control codes carry the
// Windows values.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/error.h"

namespace vortlin::service {

enum class State : std::uint32_t { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

inline constexpr std::uint32_t acceptStop = 1;
inline constexpr std::uint32_t acceptShutdown = 4;

inline constexpr std::uint32_t controlStop = 1;
inline constexpr std::uint32_t controlInterrogate = 4;
inline constexpr std::uint32_t controlShutdown = 5;

struct Status {
  State state = State::Stopped;
  std::uint32_t accepts = 0;
  std::uint32_t win32ExitCode = 0;  // meaningful only with State::Stopped
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;

  bool operator==(const Status&) const = default;
};

struct ChangeRequest {
  std::uint32_t code = 0;
  Status current;  // the status last reported when the request was made
};

// Status out. report() is called only from the thread running Execute, one
// report at a time.
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  virtual void report(const Status& status) = 0;
};

// Change requests in, plus the run task's result queue (capacity 1). One
// inbox serves one Execute call. Thread-safe: postChange may be called from
// any thread (the platform's control handler), deliverResult from the run
// task, also after Execute has returned (hold it by shared_ptr).
class ServiceInbox {
 public:
  using Event = std::variant<ChangeRequest, Result<>>;

  // Queues a change request; never waits.
  void postChange(const ChangeRequest& request);
  // Puts the run task's result; a second result is dropped. Never waits.
  void deliverResult(Result<> result);

  // Waits for the next event. When a result and a change request are both
  // waiting, the result is taken first.
  Event next();
  // Waits until a result is there or `limit` has passed; true when it is.
  bool waitForResult(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ChangeRequest> changes_;  // guarded by mu_
  std::optional<Result<>> result_;     // guarded by mu_
};

// The run task's work: load the configuration and run the agent until the
// token is cancelled. Returns the run's outcome.
using RunRoutine = std::function<Result<>(std::stop_token runToken)>;

struct ExecuteOptions {
  // After a stop or shutdown request, how long to wait for the run routine.
  std::chrono::milliseconds stopWaitLimit{5000};
};

struct ExecuteResult {
  bool serviceSpecific = false;  // always false
  std::uint32_t exitCode = 0;    // 0 after a stop/shutdown request, 1 when the run ended by itself
};

// Runs the service once. `run` is started on a task of its own, which holds
// a copy of `inbox` and may outlive this call when the routine does not end
// within the wait limit.
ExecuteResult execute(ServiceDispatcher& dispatcher, const std::shared_ptr<ServiceInbox>& inbox, RunRoutine run,
                      const ExecuteOptions& options = {});

// execute(), then the final report: stopped with the exit code. Returns the
// exit code.
std::uint32_t runServiceHandler(ServiceDispatcher& dispatcher, const std::shared_ptr<ServiceInbox>& inbox,
                                RunRoutine run, const ExecuteOptions& options = {});

// The production run routine: loadOrCreateConfig(configPath), then
// runApplication with the token.
RunRoutine agentRunRoutine(std::string configPath);

}  // namespace vortlin::service
