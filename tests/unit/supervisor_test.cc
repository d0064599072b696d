#include "runtime/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "link/parking.h"
#include "runtime/app.h"
#include "support/captured_log.h"
#include "support/eventually.h"
#include "support/test_app.h"

namespace vortlin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::CapturedLog;
using testing::eventually;
using testing::kPatience;
using testing::configWith;
using testing::localTunnel;
using testing::statusEntry;

// A stand-in for the gateway connection run. Each run is numbered per
// subdomain (1, 2, ...) and handed to the test's behaviour.
struct FakeRuns {
  using Behaviour = std::function<Error(FakeRuns&, int run, std::stop_token, const TunnelConfig&,
                                        const std::function<void()>& onRegistered)>;
  explicit FakeRuns(Behaviour b) : behaviour(std::move(b)) {}

  int started(const std::string& sub) {
    std::lock_guard lock(mu);
    return runs[sub];
  }
  std::string lastName(const std::string& sub) {
    std::lock_guard lock(mu);
    return names[sub];
  }
  // Lets runs that wait in hold() go on.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  void hold() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  }

  Behaviour behaviour;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> runs;           // guarded by mu
  std::map<std::string, std::string> names;  // guarded by mu
  bool released = false;                     // guarded by mu
};

// Options whose run function holds `alive` for as long as some manager holds
// a copy of it, so a weak reference to `alive` expiring means every manager
// has ended.
SupervisorOptions fakeOptions(const std::shared_ptr<FakeRuns>& fake, std::chrono::milliseconds pause,
                              std::shared_ptr<void> alive) {
  SupervisorOptions options;
  options.pauseBetweenRuns = pause;
  options.pauseAfterRestart = 5ms;
  options.runTunnel = [fake, alive](std::stop_token stop, const Config&, const TunnelConfig& t,
                                    const std::function<void()>& onRegistered, const std::shared_ptr<TunnelObserver>&,
                                    RunEnded) -> std::optional<Error> {
    int run;
    {
      std::lock_guard lock(fake->mu);
      run = ++fake->runs[t.Subdomain];
      fake->names[t.Subdomain] = t.Name;
    }
    return fake->behaviour(*fake, run, std::move(stop), t, onRegistered);
  };
  return options;
}

// Runs the supervisor on its own thread; stop() cancels the run token and
// waits (boundedly) for the supervisor to return, then for every manager.
class RunningSupervisor {
 public:
  RunningSupervisor(std::shared_ptr<App> app, std::shared_ptr<FakeRuns> fake, std::chrono::milliseconds pause) {
    auto alive = std::make_shared<int>(0);
    alive_ = alive;
    returned_ = std::async(std::launch::async, [app, options = fakeOptions(fake, pause, std::move(alive)),
                                                token = run_.get_token()]() mutable {
      const SupervisorOptions local = std::move(options);
      supervisor(app, token, local);
    });
  }
  ~RunningSupervisor() { stop(); }

  // True when the supervisor returned within the bound.
  bool stopSupervisor() {
    run_.request_stop();
    return returned_.wait_for(kPatience) == std::future_status::ready;
  }
  // True when every manager ended within the bound.
  bool managersEnded() const {
    return eventually([&] { return alive_.expired(); });
  }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    EXPECT_TRUE(stopSupervisor());
    EXPECT_TRUE(managersEnded());
  }

 private:
  std::stop_source run_;
  std::future<void> returned_;
  std::weak_ptr<void> alive_;
  bool stopped_ = false;
};

class SupervisorTest : public ::testing::Test {
 protected:
  CapturedLog log_;
};

TEST_F(SupervisorTest, RestartClosesEveryRunMarksEachEntryAndStartsTheNewConfiguration) {
  const fs::path dir = fs::temp_directory_path() / ("vortlin-sup-" + std::to_string(getpid()));
  auto app = App::newApp((dir / "config.json").string(),
                         configWith({localTunnel("a"), localTunnel("b"), localTunnel("off", 8080, false)}));
  // First runs register and hold the connection until their generation ends;
  // later runs hold without registering.
  auto fake = std::make_shared<FakeRuns>(
      [](FakeRuns&, int run, std::stop_token stop, const TunnelConfig&, const std::function<void()>& onRegistered) {
        if (run == 1) onRegistered();
        waitUntilStopped(stop);
        return Error(run == 1 ? "use of closed network connection" : "closed later");
      });
  RunningSupervisor sup(app, fake, 1h);

  ASSERT_TRUE(eventually([&] { return statusEntry(*app, "a").Connected && statusEntry(*app, "b").Connected; }));
  const auto connectedAt = statusEntry(*app, "a").ConnectedAt;
  ASSERT_TRUE(connectedAt);

  // The change renames a and disables b; it requests the restart itself.
  Config change = app->config();
  change.Tunnels[0].Name = "renamed";
  change.Tunnels[1].Enabled = false;
  ASSERT_TRUE(app->updateConfig(change)) << "save under " << dir;

  ASSERT_TRUE(eventually([&] { return fake->started("a") == 2; }));
  EXPECT_EQ(fake->lastName("a"), "renamed");
  for (const std::string sub : {"a", "b"}) {
    SCOPED_TRACE(sub);
    ASSERT_TRUE(eventually(
        [&] { return log_.count("[" + sub + "] connection ended: use of closed network connection") == 1; }));
    const TunnelStatus s = statusEntry(*app, sub);
    EXPECT_FALSE(s.Connected);
    EXPECT_EQ(s.LastError, "use of closed network connection");
  }
  EXPECT_EQ(statusEntry(*app, "a").ConnectedAt, connectedAt);
  EXPECT_EQ(fake->started("b"), 1);
  EXPECT_EQ(fake->started("off"), 0);

  sup.stop();
  EXPECT_EQ(log_.count("[a] connection ended: closed later"), 1);
  EXPECT_EQ(fake->started("b"), 1);
  fs::remove_all(dir);
}

// A run gets the gateway's settings and its own tunnel; a copy of the whole
// list in each of N managers would grow as N squared (180 MiB at 1,000).
TEST_F(SupervisorTest, EachRunGetsTheGatewaySettingsWithoutTheTunnelList) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a"), localTunnel("b"), localTunnel("c")}));
  std::mutex mu;
  std::map<std::string, Config> seen;  // guarded by mu
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> managersAlive = alive;
  SupervisorOptions options;
  options.pauseBetweenRuns = 1h;
  options.runTunnel = [&, alive = std::move(alive)](std::stop_token stop, const Config& cfg, const TunnelConfig& t,
                                                    const std::function<void()>&,
                                                    const std::shared_ptr<TunnelObserver>&,
                                                    RunEnded) -> std::optional<Error> {
    {
      std::lock_guard lock(mu);
      seen[t.Subdomain] = cfg;
    }
    waitUntilStopped(stop);
    return Error("");
  };
  std::stop_source run;
  auto returned = std::async(std::launch::async, [&] { supervisor(app, run.get_token(), options); });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  }));
  run.request_stop();
  ASSERT_EQ(returned.wait_for(kPatience), std::future_status::ready);
  options = {};  // only the managers' copies of the run function are left
  ASSERT_TRUE(eventually([&] { return managersAlive.expired(); }));
  const Config expected = configWith({});
  std::lock_guard lock(mu);
  for (const auto& [sub, cfg] : seen) {
    SCOPED_TRACE(sub);
    EXPECT_EQ(cfg, expected);
  }
}

// A run that parks gives the manager's thread back; the manager goes on
// where the run reports its end: the end is recorded and logged, and after
// the pause the next run starts. A generation that ends while a run is
// parked ends the manager once that run reports its end.
TEST_F(SupervisorTest, AManagerWhoseRunParkedGoesOnWhenTheRunReportsItsEnd) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a")}));
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;                          // guarded by mu
  bool goAway = false;                   // guarded by mu
  std::vector<std::jthread> parkedRuns;  // guarded by mu; joined last
  auto alive = std::make_shared<int>(0);
  const std::weak_ptr<int> managersAlive = alive;
  SupervisorOptions options;
  options.pauseBetweenRuns = 5ms;
  options.runTunnel = [&, alive = std::move(alive)](std::stop_token stop, const Config&, const TunnelConfig&,
                                                    const std::function<void()>& onRegistered,
                                                    const std::shared_ptr<TunnelObserver>&,
                                                    RunEnded endedLater) -> std::optional<Error> {
    onRegistered();
    std::lock_guard lock(mu);
    const int run = ++runs;
    cv.notify_all();
    // Parked: the end comes from a thread of the run's own, the first when
    // the test lets it go, the second when the generation ends.
    parkedRuns.emplace_back([&, run, stop, endedLater = std::move(endedLater)] {
      if (run == 1) {
        std::unique_lock wait(mu);
        cv.wait(wait, [&] { return goAway; });
      } else {
        waitUntilStopped(stop);
      }
      endedLater(Error(run == 1 ? "gateway went away" : "use of closed network connection"));
    });
    return std::nullopt;
  };
  std::stop_source run;
  auto returned = std::async(std::launch::async, [&] { supervisor(app, run.get_token(), options); });
  // Whatever fails below, the parked runs end, so their threads can be joined.
  struct EndEverything {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& goAway;
    std::stop_source& run;
    ~EndEverything() {
      {
        std::lock_guard lock(mu);
        goAway = true;
      }
      cv.notify_all();
      run.request_stop();
    }
  } endEverything{mu, cv, goAway, run};
  ASSERT_TRUE(eventually([&] { return statusEntry(*app, "a").Connected; }));
  EXPECT_EQ(log_.count("[a] connection ended: gateway went away"), 0);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 1);
    goAway = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return log_.count("[a] connection ended: gateway went away") == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return runs == 2;
  }));
  EXPECT_TRUE(statusEntry(*app, "a").Connected);

  run.request_stop();
  ASSERT_EQ(returned.wait_for(kPatience), std::future_status::ready);
  options = {};  // only the managers' copies of the run function are left
  ASSERT_TRUE(eventually([&] { return log_.count("[a] connection ended: use of closed network connection") == 1; }));
  ASSERT_TRUE(eventually([&] { return managersAlive.expired(); }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(runs, 2);
  }
  EXPECT_FALSE(statusEntry(*app, "a").Connected);
}

TEST_F(SupervisorTest, ManagersInTheirPauseEndAtOnceAndLeaveTheirEntry) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a")}));
  auto fake = std::make_shared<FakeRuns>([](FakeRuns&, int, std::stop_token, const TunnelConfig&,
                                            const std::function<void()>&) { return Error("connection refused"); });
  // The pause is far longer than the bound of every wait below: only a pause
  // that ends on cancellation lets the test pass.
  RunningSupervisor sup(app, fake, 1h);
  ASSERT_TRUE(eventually([&] { return log_.count("[a] connection ended: connection refused") == 1; }));
  // The pause holds no thread: it waits in the parking.
  EXPECT_TRUE(eventually([&] { return Parking::shared()->pauses() == 1; }));

  app->requestRestart();
  ASSERT_TRUE(eventually([&] { return fake->started("a") == 2; }));
  ASSERT_TRUE(eventually([&] { return log_.count("[a] connection ended: connection refused") == 2; }));

  app->setStatus("a", [](TunnelStatus& s) { s.LastError = "marker"; });
  sup.stop();
  EXPECT_EQ(statusEntry(*app, "a").LastError, "marker");
  EXPECT_EQ(fake->started("a"), 2);
}

TEST_F(SupervisorTest, InvalidTunnelIsRetriedAfterEveryPauseWithItsMessage) {
  TunnelConfig bad = localTunnel("bad");
  bad.LocalPort = 0;
  auto app = App::newApp("unused.json", configWith({bad}));
  // The production run, counted: it refuses the record before dialling.
  auto fake = std::make_shared<FakeRuns>(
      [](FakeRuns&, int, std::stop_token stop, const TunnelConfig& t, const std::function<void()>& onRegistered) {
        // It never gets as far as parking.
        return *defaultSupervisorOptions().runTunnel(std::move(stop), Config{}, t, onRegistered, nullptr, nullptr);
      });
  RunningSupervisor sup(app, fake, 5ms);
  const std::string line = "[bad] connection ended: puerto local inválido: 0";
  ASSERT_TRUE(eventually([&] { return log_.count(line) >= 3; }));
  sup.stop();
  EXPECT_EQ(log_.count(line), fake->started("bad"));
  EXPECT_EQ(statusEntry(*app, "bad").LastError, "puerto local inválido: 0");
  EXPECT_FALSE(statusEntry(*app, "bad").Connected);
}

TEST_F(SupervisorTest, RunWithoutErrorKeepsLastErrorAndLogsNothing) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a")}));
  app->setStatus("a", [](TunnelStatus& s) {
    s.Connected = true;
    s.LastError = "earlier";
  });
  auto fake = std::make_shared<FakeRuns>(
      [](FakeRuns&, int, std::stop_token, const TunnelConfig&, const std::function<void()>&) { return Error(""); });
  RunningSupervisor sup(app, fake, 1h);
  ASSERT_TRUE(eventually([&] { return !statusEntry(*app, "a").Connected; }));
  sup.stop();
  EXPECT_EQ(statusEntry(*app, "a").LastError, "earlier");
  EXPECT_EQ(log_.count("connection ended: "), 0);
}

TEST_F(SupervisorTest, LateEndOfAnOldGenerationCannotMarkTheNewConnectionDisconnected) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a")}));
  // The first run registers, then after its generation ends it is held back
  // until the test releases it, so its end lands after the new registration.
  auto fake = std::make_shared<FakeRuns>(
      [](FakeRuns& f, int run, std::stop_token stop, const TunnelConfig&, const std::function<void()>& onRegistered) {
        onRegistered();
        waitUntilStopped(stop);
        if (run == 1) f.hold();
        return Error(run == 1 ? "old connection closed" : "new connection closed");
      });
  RunningSupervisor sup(app, fake, 1h);
  ASSERT_TRUE(eventually([&] { return statusEntry(*app, "a").Connected; }));
  app->requestRestart();
  ASSERT_TRUE(eventually([&] { return fake->started("a") == 2; }));
  ASSERT_TRUE(eventually([&] { return statusEntry(*app, "a").Connected; }));

  fake->release();
  // The log line follows the (dropped) status update of the old run.
  ASSERT_TRUE(eventually([&] { return log_.count("[a] connection ended: old connection closed") == 1; }));
  EXPECT_TRUE(statusEntry(*app, "a").Connected);
  EXPECT_EQ(statusEntry(*app, "a").LastError, "");

  sup.stop();
  EXPECT_FALSE(statusEntry(*app, "a").Connected);
  EXPECT_EQ(statusEntry(*app, "a").LastError, "new connection closed");
}

TEST_F(SupervisorTest, StopReturnsWithoutWaitingForRunsAndEachRunStillRecordsItsEnd) {
  auto app = App::newApp("unused.json", configWith({localTunnel("a"), localTunnel("b")}));
  auto fake = std::make_shared<FakeRuns>(
      [](FakeRuns& f, int, std::stop_token stop, const TunnelConfig&, const std::function<void()>& onRegistered) {
        onRegistered();
        waitUntilStopped(stop);
        f.hold();
        return Error("closed at stop");
      });
  RunningSupervisor sup(app, fake, 1h);
  ASSERT_TRUE(eventually([&] { return statusEntry(*app, "a").Connected && statusEntry(*app, "b").Connected; }));

  EXPECT_TRUE(sup.stopSupervisor());
  EXPECT_TRUE(statusEntry(*app, "a").Connected);
  fake->release();
  EXPECT_TRUE(sup.managersEnded());
  for (const std::string sub : {"a", "b"}) {
    EXPECT_EQ(statusEntry(*app, sub).LastError, "closed at stop");
    EXPECT_EQ(log_.count("[" + sub + "] connection ended: closed at stop"), 1);
  }
  EXPECT_EQ(fake->started("a"), 1);
}

}  // namespace
}  // namespace vortlin
