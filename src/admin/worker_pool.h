// Threads for request handlers. A handler may block for seconds (the local
// target test waits up to 10 s), so a job does not wait behind another: when
// no worker is free a new one starts, up to `maxThreads`; beyond that, jobs
// wait in order for the next free worker, so a flood of requests costs a queue
// entry each, not a thread each. Workers that stay idle for `idleExit` end,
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
  static constexpr std::size_t kDefaultMaxThreads = 64;
  // REQUIRES: maxThreads >= 1.
  static std::shared_ptr<WorkerPool> create(std::chrono::milliseconds idleExit = std::chrono::seconds(30),
                                            std::size_t maxThreads = kDefaultMaxThreads);

  // Runs `job` on a worker thread soon; never blocks the caller. With
  // maxThreads busy, the job waits for one of them. If no thread can be
  // started and none runs, runs it on the calling thread.
  void submit(std::function<void()> job);

  // Workers alive at this moment (tests).
  std::size_t threadCount() const;

 private:
  WorkerPool(std::chrono::milliseconds idleExit, std::size_t maxThreads)
      : idleExit_(idleExit), maxThreads_(maxThreads) {}
  void work();

  const std::chrono::milliseconds idleExit_;
  const std::size_t maxThreads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t waiting_ = 0;                 // guarded by mu_: workers blocked waiting for a job
  std::size_t threads_ = 0;                 // guarded by mu_
};

}  // namespace vortlin::admin
