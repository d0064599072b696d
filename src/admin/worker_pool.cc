#include "admin/worker_pool.h"

#include "base/detached_thread.h"

namespace vortlin::admin {

std::shared_ptr<WorkerPool> WorkerPool::create(std::chrono::milliseconds idleExit, std::size_t maxThreads) {
  return std::shared_ptr<WorkerPool>(new WorkerPool(idleExit, maxThreads < 1 ? 1 : maxThreads));
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::unique_lock lock(mu_);
    jobs_.push_back(std::move(job));
    // Each waiting worker takes one job; start a thread for any job beyond them.
    if (jobs_.size() <= waiting_) {
      cv_.notify_one();
      return;
    }
    // Every worker is busy and there are as many as allowed: the job waits
    // for the first of them to finish.
    if (threads_ >= maxThreads_) return;
    ++threads_;
  }
  if (!startDetached([self = shared_from_this()] { self->work(); })) {
    std::function<void()> inlineJob;
    {
      std::unique_lock lock(mu_);
      --threads_;
      if (jobs_.empty()) return;  // a worker took it meanwhile
      if (threads_ > 0) return;   // a running worker will take it
      inlineJob = std::move(jobs_.back());
      jobs_.pop_back();
    }
    inlineJob();
  }
}

std::size_t WorkerPool::threadCount() const {
  std::unique_lock lock(mu_);
  return threads_;
}

void WorkerPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      ++waiting_;
      const bool got = cv_.wait_for(lock, idleExit_, [this] { return !jobs_.empty(); });
      --waiting_;
      if (!got) break;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job captured before waiting again
    lock.lock();
  }
  --threads_;
}

}  // namespace vortlin::admin
