#include "runtime/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.h"
#include "support/canned_reply_server.h"
#include "support/eventually.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::kPatience;
using testing::BoundSocket;
using testing::CannedReplyServer;

const std::string kServerError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nboom!";
const std::string kRedirect =
    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n";
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TunnelConfig target(std::string sub, int port, bool enabled = true) {
  return TunnelConfig{"T " + sub, std::move(sub), "127.0.0.1", port, enabled};
}

Config configWith(std::vector<TunnelConfig> tunnels) {
  Config c;
  c.AgentID = "agent-1";
  c.Tunnels = std::move(tunnels);
  return c;
}

TunnelStatus entry(const App& app, const std::string& sub) {
  for (const TunnelStatus& s : app.snapshot().Tunnels) {
    if (s.Subdomain == sub) return s;
  }
  ADD_FAILURE() << "no entry for " << sub;
  return {};
}

// Waits until no probe task holds the App any more.
void expectProbesEnded(const std::shared_ptr<App>& app) {
  EXPECT_TRUE(eventually([&] { return app.use_count() == 1; }));
}

TEST(TestTunnel, EveryHTTPAnswerCountsAsReachable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string localHost;  // "" for host form
    std::string wantRequestLine;
  };
  const Case cases[] = {
      {"server error", kServerError, "", "GET / HTTP/1.1"},
      {"redirect is not followed", kRedirect, "", "GET / HTTP/1.1"},
      {"URL target probed at its path plus slash", kOK, "http://127.0.0.1:PORT/app//", "GET /app/ HTTP/1.1"},
      {"the fragment is never sent", kOK, "http://127.0.0.1:PORT/app#top", "GET /app/ HTTP/1.1"},
      {"the target's query stays after the slash", kOK, "http://127.0.0.1:PORT/app?k=v", "GET /app/?k=v HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CannedReplyServer server(c.reply);
    TunnelConfig t = target("web", server.port());
    if (!c.localHost.empty()) {
      t.LocalHost = c.localHost;
      t.LocalHost.replace(t.LocalHost.find("PORT"), 4, std::to_string(server.port()));
    }
    auto app = App::newApp("unused.json", configWith({t}));
    app->setStatus("web", [](TunnelStatus& s) {
      s.LastLocalError = "stale";
      s.Connected = true;
    });

    auto result = testTunnel(app, "web", {.probeTimeout = 5s});
    EXPECT_TRUE(result) << result.error().message();
    const TunnelStatus s = entry(*app, "web");
    EXPECT_TRUE(s.LocalReachable);
    EXPECT_EQ(s.LastLocalError, "");
    EXPECT_TRUE(s.Connected);
    EXPECT_EQ(server.requests(), std::vector<std::string>{c.wantRequestLine});
  }
}

TEST(TestTunnel, NoAnswerIsUnreachableWithTheClientError) {
  BoundSocket refusing;
  CannedReplyServer silent("");
  struct Case {
    const char* name;
    int port;
  };
  const Case cases[] = {{"refused", refusing.port()}, {"never answers", silent.port()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = App::newApp("unused.json", configWith({target("web", c.port)}));
    app->setStatus("web", [](TunnelStatus& s) {
      s.LocalReachable = true;
      s.Connected = true;
    });
    auto result = testTunnel(app, "web", {.probeTimeout = 300ms});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    const TunnelStatus s = entry(*app, "web");
    EXPECT_FALSE(s.LocalReachable);
    EXPECT_EQ(s.LastLocalError, result.error().message());
    EXPECT_TRUE(s.Connected);
  }
  EXPECT_EQ(silent.count(), 1u);
}

TEST(TestTunnel, UnknownSubdomainLeavesTheTableUnchanged) {
  CannedReplyServer server(kOK);
  auto app = App::newApp("unused.json", configWith({target("web", server.port())}));
  const Status before = app->snapshot();
  auto result = testTunnel(app, "WEB");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "túnel no encontrado");
  EXPECT_EQ(app->snapshot().Tunnels, before.Tunnels);
  EXPECT_EQ(server.count(), 0u);
}

TEST(TestTunnel, ProbesTheFirstTunnelOfASharedSubdomainEvenWhenDisabled) {
  CannedReplyServer first(kOK);
  CannedReplyServer second(kOK);
  auto app = App::newApp("unused.json",
                         configWith({target("web", first.port(), false), target("web", second.port())}));
  ASSERT_TRUE(testTunnel(app, "web"));
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_TRUE(entry(*app, "web").LocalReachable);
}

TEST(HealthLoop, SweepsEnabledTunnelsEveryPeriodAndNeverTheDisabledOnes) {
  CannedReplyServer on(kServerError);
  CannedReplyServer off(kOK);
  auto app = App::newApp("unused.json", configWith({target("on", on.port()), target("off", off.port(), false)}));
  {
    std::jthread loop([app](std::stop_token stop) { healthLoop(app, stop, {.period = 5ms, .probeTimeout = 5s}); });
    ASSERT_TRUE(eventually([&] { return on.count() >= 3; }));
  }
  expectProbesEnded(app);
  EXPECT_TRUE(entry(*app, "on").LocalReachable);
  EXPECT_EQ(off.count(), 0u);
  EXPECT_FALSE(entry(*app, "off").LocalReachable);

  // On demand, the disabled tunnel is probed.
  ASSERT_TRUE(testTunnel(app, "off"));
  EXPECT_EQ(off.count(), 1u);
  EXPECT_TRUE(entry(*app, "off").LocalReachable);
}

TEST(HealthLoop, FirstSweepRunsAtOnceAndStopEndsTheWaitForTheNext) {
  CannedReplyServer server(kOK);
  auto app = App::newApp("unused.json", configWith({target("web", server.port())}));
  std::stop_source run;
  std::thread loop([&] { healthLoop(app, run.get_token(), {.period = std::chrono::hours(1), .probeTimeout = 5s}); });
  // Within the bound only the sweep at start can have run.
  EXPECT_TRUE(eventually([&] { return entry(*app, "web").LocalReachable; }));
  run.request_stop();
  loop.join();
  expectProbesEnded(app);
  EXPECT_EQ(server.count(), 1u);
}

TEST(HealthLoop, SweepDoesNotWaitForItsProbes) {
  std::shared_ptr<App> app;
  {
    CannedReplyServer silent("");
    CannedReplyServer quick(kOK);
    app = App::newApp("unused.json", configWith({target("slow", silent.port()), target("fast", quick.port())}));
    // The silent target holds every probe far beyond the bound of the waits;
    // a sweep that waited for it would never start the second sweep.
    std::stop_source run;
    std::thread loop([&] { healthLoop(app, run.get_token(), {.period = 5ms, .probeTimeout = 60s}); });
    EXPECT_TRUE(eventually([&] { return quick.count() >= 2 && silent.count() >= 2; }));
    run.request_stop();
    loop.join();
    // Probes outlive the loop: they still hold the App until the silent
    // server goes away and ends them.
    EXPECT_GT(app.use_count(), 1);
  }
  expectProbesEnded(app);
  EXPECT_FALSE(entry(*app, "slow").LocalReachable);
  EXPECT_FALSE(entry(*app, "slow").LastLocalError.empty());
}

}  // namespace
}  // namespace vortlin
