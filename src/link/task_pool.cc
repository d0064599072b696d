#include "link/task_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace vortlin {

struct TaskPool::Worker {
  std::condition_variable cv;
  std::function<void()> task;  // guarded by mu_ while the worker is idle
};

TaskPool::TaskPool(std::chrono::milliseconds idleTimeout) : idleTimeout_(idleTimeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Worker* w : idle_) w->cv.notify_one();
  allGone_.wait(lock, [this] { return workers_ == 0; });
}

TaskPool& TaskPool::shared() {
  static TaskPool* pool = new TaskPool();  // detached workers may outlive static destruction
  return *pool;
}

Result<> TaskPool::run(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->task = std::move(task);
    lock.unlock();
    w->cv.notify_one();
    return {};
  }
  ++workers_;
  lock.unlock();
  auto* w = new Worker;
  w->task = std::move(task);
  try {
    std::thread([this, w] { loop(w); }).detach();
  } catch (const std::system_error& e) {
    delete w;
    std::lock_guard relock(mu_);
    --workers_;
    allGone_.notify_all();
    return fail(std::string("cannot start a thread: ") + e.what());
  }
  return {};
}

void TaskPool::loop(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    std::function<void()> task = std::move(self->task);
    self->task = nullptr;
    lock.unlock();
    task();
    task = nullptr;  // the task's captures are released before the worker waits
    lock.lock();
    idle_.push_back(self);
    const bool got = self->cv.wait_for(lock, idleTimeout_, [&] { return self->task != nullptr || stopping_; });
    if (!got || self->task == nullptr) {
      // Timed out (or the pool is going away) with no task handed over: leave.
      idle_.erase(std::find(idle_.begin(), idle_.end(), self));
      break;
    }
  }
  --workers_;
  allGone_.notify_all();
  lock.unlock();
  delete self;
}

std::size_t TaskPool::idleWorkers() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::size_t TaskPool::workers() {
  std::lock_guard lock(mu_);
  return workers_;
}

}  // namespace vortlin
