// Threads for request handlers. A handler may block for seconds (the local
// target test waits up to 10 s), so a job never waits behind another: when no
// worker is free a new one starts. Workers that stay idle for `idleExit` end,
// so a quiet server holds no threads beyond the ones it recently needed.
// Thread-safe. Workers keep the pool alive while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace vortlin::admin {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static std::shared_ptr<WorkerPool> create(std::chrono::milliseconds idleExit = std::chrono::seconds(30));

  // Runs `job` on a worker thread soon; never waits for a running job. If no
  // thread can be started, runs it on the calling thread.
  void submit(std::function<void()> job);

  // Workers alive at this moment (tests).
  std::size_t threadCount() const;

 private:
  explicit WorkerPool(std::chrono::milliseconds idleExit) : idleExit_(idleExit) {}
  void work();

  const std::chrono::milliseconds idleExit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t waiting_ = 0;                 // guarded by mu_: workers blocked waiting for a job
  std::size_t threads_ = 0;                 // guarded by mu_
};

}  // namespace vortlin::admin
