// A process-wide pool of threads for forwarding tasks. A task never waits
// behind another: it goes to an idle worker or, when none is idle, to a new
// one, so any number of slow requests still run side by side. Workers that
// stay idle for `idleTimeout` end, so the pool shrinks back after a burst.
// Reusing threads saves the creation and teardown of a thread (and its
// stack mapping) per relayed request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace vortlin {

// Thread-safe.
class TaskPool {
 public:
  explicit TaskPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(30));
  // REQUIRES: no task is running or will be started (tests only; the shared
  // pool lives until the process ends).
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The pool of the forwarding tasks; never destroyed.
  static TaskPool& shared();

  // Starts `task` at once on an idle worker or a new thread. Fails only when
  // no thread can be created; `task` is then not run.
  Result<> run(std::function<void()> task);

  // Workers waiting for a task at this moment.
  std::size_t idleWorkers();
  // Workers alive (running a task or idle).
  std::size_t workers();

 private:
  struct Worker;
  void loop(Worker* self);

  const std::chrono::milliseconds idleTimeout_;
  std::mutex mu_;
  std::condition_variable allGone_;
  std::vector<Worker*> idle_;  // guarded by mu_; most recently idle last
  std::size_t workers_ = 0;    // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
};

}  // namespace vortlin
