/*
 * Runs tasks on a real TaskPool and watches how its worker threads grow, get reused and end.
 * Latches hold tasks at a known point, and eventually() polls for what workers do after a task has
 * returned. Tasks capture the test's locals by reference, so the tests wait for them before those
 * locals go away.
 */
#include "link/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

using test_support::eventually;

TEST(TaskPool, BlockedTasksNeverHoldUpNewOnes) {
  TaskPool pool;
  constexpr int kTasks = 64;
  std::latch allStarted(kTasks);
  std::latch release(1);
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(pool.run([&] {
      allStarted.count_down();
      release.wait();
    }));
  }
  // Every task is running at once although none has finished.
  allStarted.wait();
  EXPECT_EQ(pool.workers(), static_cast<std::size_t>(kTasks));
  release.count_down();
  ASSERT_TRUE(eventually([&] { return pool.idleWorkers() == kTasks; }));
}

TEST(TaskPool, IdleWorkersAreReused) {
  TaskPool pool;
  std::mutex mu;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(pool.run([&] {
      std::lock_guard lock(mu);
      threads.insert(std::this_thread::get_id());
      done = true;
    }));
    // Waiting for done alone is not enough: it is set while the worker is still busy, and a run()
    // at that moment could need a second thread.
    ASSERT_TRUE(eventually([&] { return done && pool.idleWorkers() == 1; }));
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(pool.workers(), 1u);
}

TEST(TaskPool, IdleWorkersEndAfterTheIdleTime) {
  TaskPool pool(20ms);
  std::latch started(8);
  std::latch release(1);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(pool.run([&] {
      started.count_down();
      release.wait();
    }));
  }
  // All eight workers exist at once before any may finish, so reaching zero means that each of
  // them ended.
  started.wait();
  release.count_down();
  ASSERT_TRUE(eventually([&] { return pool.workers() == 0; }));
  // A pool that shrank to nothing still runs new tasks.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.run([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(TaskPool, TaskCapturesAreReleasedWhenTheTaskEnds) {
  TaskPool pool;
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  // The move leaves the task as the only owner, so the pointer expires only if the idle worker
  // does not hold on to the finished task.
  ASSERT_TRUE(pool.run([t = std::move(token)] { (void)*t; }));
  ASSERT_TRUE(eventually([&] { return watch.expired(); }));
}

}  // namespace
}  // namespace vortlin
