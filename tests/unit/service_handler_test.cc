/*
 * Drives the service handler against a fake dispatcher that records each reported status. Control
 * requests and the end of the run reach the handler through one shared inbox, and it answers by
 * reporting statuses and cancelling the run's token. Reports are compared as whole lists, so their
 * order and number matter as much as their content. A run routine can still be working after the
 * handler has returned, so what it touches is held through shared pointers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/cancellation.h"
#include "host/service_handler.h"
#include "support/eventually.h"

namespace vortlin::service {
namespace {

using namespace std::chrono_literals;

using testing::kPatience;

const Status kStartPending{State::StartPending, 0};
const Status kRunning{State::Running, acceptStop | acceptShutdown};
const Status kStopPending{State::StopPending, 0};
Status stopped(std::uint32_t code) {
  Status s{State::Stopped, 0};
  s.win32ExitCode = code;
  return s;
}

// The handler may report from another thread while the test reads, so the list is guarded by the
// mutex and reports() hands out a copy.
class FakeDispatcher : public ServiceDispatcher {
 public:
  void report(const Status& status) override {
    {
      std::lock_guard lock(mu_);
      reports_.push_back(status);
    }
    cv_.notify_all();
  }
  std::vector<Status> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Searches the whole history and not just the latest report, so a status that has already been
  // passed still counts. Gives false once kPatience runs out.
  bool waitFor(const Status& status) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] {
      for (const Status& s : reports_) {
        if (s == status) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> reports_;
};

// A gate a run routine can wait on; opened by the test.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    // The gate never closes again, so a wait that begins after open() returns at once.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// What a run routine saw, shared with the test (the routine may outlive it).
struct RunProbe {
  std::atomic<bool> started{false};
  std::atomic<bool> sawStop{false};
  std::atomic<bool> finished{false};
  // A promise can be set only once, so each run needs a probe of its own.
  std::promise<std::stop_token> token;
};

// Serves until its token is cancelled, then returns success.
RunRoutine serveUntilStopped(std::shared_ptr<RunProbe> probe) {
  return [probe](std::stop_token token) -> Result<> {
    probe->token.set_value(token);
    probe->started = true;
    waitUntilStopped(token);
    probe->sawStop = true;
    probe->finished = true;
    return {};
  };
}

TEST(Execute, RunFailingAtOnceStopsWithExitCodeOneWithoutStopPending) {
  FakeDispatcher d;
  auto inbox = std::make_shared<ServiceInbox>();
  auto probe = std::make_shared<RunProbe>();
  auto token = probe->token.get_future();
  std::uint32_t code = runServiceHandler(d, inbox, [probe](std::stop_token t) -> Result<> {
    probe->token.set_value(t);
    return fail("invalid config: boom");
  });
  EXPECT_EQ(code, 1u);
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, stopped(1)}));
  EXPECT_TRUE(token.get().stop_requested()) << "the run token is cancelled on the way out";
}

TEST(Execute, RunEndingByItselfLaterGivesExitCodeOne) {
  FakeDispatcher d;
  auto inbox = std::make_shared<ServiceInbox>();
  auto gate = std::make_shared<Gate>();
  auto done = std::async(std::launch::async, [&] {
    return execute(d, inbox, [gate](std::stop_token) -> Result<> {
      gate->wait();
      return {};  // even a successful end is an unexpected end
    });
  });
  // Waiting for Running makes the run end after start-up, not during it.
  ASSERT_TRUE(d.waitFor(kRunning));
  gate->open();
  ExecuteResult r = done.get();
  EXPECT_EQ(r.exitCode, 1u);
  EXPECT_FALSE(r.serviceSpecific);
  // execute hands back the exit code without reporting Stopped; in the tests that go through
  // runServiceHandler, that report closes the list.
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning}));
}

struct StopCase {
  const char* label;
  std::uint32_t code;
};

class ExecuteStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(ExecuteStops, CancelsTheRunWaitsForItAndExitsWithZero) {
  FakeDispatcher d;
  auto inbox = std::make_shared<ServiceInbox>();
  auto probe = std::make_shared<RunProbe>();
  auto token = probe->token.get_future();
  auto done = std::async(std::launch::async, [&] {
    ExecuteOptions o;
    o.stopWaitLimit = std::chrono::hours(1);  // the run ends on its own well before
    return runServiceHandler(d, inbox, serveUntilStopped(probe), o);
  });
  ASSERT_TRUE(d.waitFor(kRunning));
  inbox->postChange(ChangeRequest{GetParam().code, kRunning});
  std::uint32_t code = done.get();
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(probe->finished) << "Execute returns only after the run routine ended";
  EXPECT_TRUE(token.get().stop_requested());
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, kStopPending, stopped(0)}));
}

INSTANTIATE_TEST_SUITE_P(StopAndShutdown, ExecuteStops,
                         ::testing::Values(StopCase{"Stop", controlStop}, StopCase{"Shutdown", controlShutdown}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.label); });

TEST(Execute, RunThatNeverEndsIsAbandonedAfterTheWaitLimit) {
  FakeDispatcher d;
  auto inbox = std::make_shared<ServiceInbox>();
  auto probe = std::make_shared<RunProbe>();
  auto release = std::make_shared<Gate>();
  // Posted before the handler starts. The inbox keeps it, so StartPending and Running are still
  // reported before the stop is acted on.
  inbox->postChange(ChangeRequest{controlStop, kRunning});
  ExecuteOptions o;
  o.stopWaitLimit = 50ms;
  std::uint32_t code = runServiceHandler(
      d, inbox,
      [probe, release](std::stop_token t) -> Result<> {
        probe->started = true;
        waitUntilStopped(t);
        probe->sawStop = true;
        release->wait();  // ignores the cancellation
        probe->finished = true;
        return {};
      },
      o);
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(probe->finished);
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, kStopPending, stopped(0)}));
  // The abandoned task can still deliver its result and end.
  release->open();
  // The result is delivered after the routine returns, and the routine sets finished before that,
  // so once this wait succeeds the next check cannot come too early.
  EXPECT_TRUE(inbox->waitForResult(kPatience));
  EXPECT_TRUE(probe->finished);
}

TEST(Execute, InterrogateRepeatsTheCarriedStatusAndOtherCodesAreIgnored) {
  FakeDispatcher d;
  auto inbox = std::make_shared<ServiceInbox>();
  auto probe = std::make_shared<RunProbe>();
  // The last two values make this status differ from kRunning, so its appearance in the reports
  // shows that the handler repeats what the request carries and not a status of its own.
  const Status carried{State::Running, acceptStop | acceptShutdown, 0, 7, 9};
  for (std::uint32_t code : {controlInterrogate, 2u, 3u, 6u, 0x0Au, 0x20u}) {
    // The codes to be ignored carry StopPending, so a handler that answered one of them would add
    // a visible extra report. In the expected list the first kRunning is the handler's own and the
    // second answers the first interrogate.
    inbox->postChange(ChangeRequest{code, code == controlInterrogate ? kRunning : kStopPending});
  }
  inbox->postChange(ChangeRequest{controlInterrogate, carried});
  inbox->postChange(ChangeRequest{controlStop, kRunning});
  std::uint32_t code = runServiceHandler(d, inbox, serveUntilStopped(probe));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(d.reports(), (std::vector<Status>{kStartPending, kRunning, kRunning, carried, kStopPending, stopped(0)}));
}

TEST(ServiceInbox, KeepsTheFirstResultOnly) {
  ServiceInbox inbox;
  inbox.deliverResult(fail("first"));
  inbox.deliverResult({});
  ServiceInbox::Event e = inbox.next();
  // Index 1 of the event is the result of a run. The second delivery was a success, so finding the
  // error "first" shows that it did not replace the earlier one.
  ASSERT_EQ(e.index(), 1u);
  const Result<>& r = std::get<1>(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "first");
}

TEST(ServiceInbox, WaitForResultGivesUpAfterTheLimit) {
  ServiceInbox inbox;
  EXPECT_FALSE(inbox.waitForResult(1ms));
  inbox.deliverResult({});
  // A limit of zero still succeeds when the result is already there.
  EXPECT_TRUE(inbox.waitForResult(0ms));
}

}  // namespace
}  // namespace vortlin::service
