#include "runtime/health.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/app.h"
#include "support/canned_reply_server.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "support/test_ca.h"
#include "support/thread_count.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::kPatience;
using testing::threadCount;
using testing::BoundSocket;
using testing::CannedReplyServer;
using testing::configWith;
using testing::localTunnel;
using testing::statusEntry;

const std::string kServerError = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nboom!";
const std::string kRedirect =
    "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: 0\r\n\r\n";
const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Waits until no probe task holds the App any more.
void expectProbesEnded(const std::shared_ptr<App>& app) {
  EXPECT_TRUE(eventually([&] { return app.use_count() == 1; }));
}

// Runs exactly one sweep: the loop's first, with a token already cancelled.
void sweepOnce(const std::shared_ptr<App>& app, HealthOptions options) {
  std::stop_source stopped;
  stopped.request_stop();
  healthLoop(app, stopped.get_token(), options);
}

// A loopback target that accepts every connection and never answers, on one
// thread whatever the number of connections (so it adds no threads of its
// own while probes hang on it). Counts the connections accepted and the most
// open at once; a connection the client closed is noticed before the next
// one is counted. Its end closes every connection.
class HoldingTarget {
 public:
  HoldingTarget() {
    ::fcntl(socket_.fd(), F_SETFL, ::fcntl(socket_.fd(), F_GETFL) | O_NONBLOCK);
    if (::listen(socket_.fd(), 1024) != 0) ADD_FAILURE() << "listen failed";
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingTarget() {
    stopping_ = true;
    thread_.join();
    for (int fd : open_) ::close(fd);
  }
  int port() const { return socket_.port(); }
  std::size_t accepted() const { return accepted_; }
  std::size_t mostOpen() const { return mostOpen_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd listening{socket_.fd(), POLLIN, 0};
      ::poll(&listening, 1, 10);
      dropClosed();
      for (int fd; (fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
        dropClosed();
        open_.push_back(fd);
        ++accepted_;
        mostOpen_ = std::max<std::size_t>(mostOpen_, open_.size());
      }
    }
  }
  // Reads away requests and closes the connections whose client has gone.
  void dropClosed() {
    std::erase_if(open_, [](int fd) {
      char buf[4096];
      ssize_t n = 0;
      while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        ::close(fd);
        return true;
      }
      return false;
    });
  }

  testing::BoundSocket socket_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> mostOpen_{0};
  std::vector<int> open_;  // the thread's until it ends
  std::thread thread_;
};

// The time a failure took is part of some client error texts.
std::string withoutTimings(const std::string& text) {
  return std::regex_replace(text, std::regex("[0-9]+ (ms|milliseconds)"), "N ms");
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
    TunnelConfig t = localTunnel("web", server.port());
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
    const TunnelStatus s = statusEntry(*app, "web");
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
    auto app = App::newApp("unused.json", configWith({localTunnel("web", c.port)}));
    app->setStatus("web", [](TunnelStatus& s) {
      s.LocalReachable = true;
      s.Connected = true;
    });
    auto result = testTunnel(app, "web", {.probeTimeout = 300ms});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().empty());
    const TunnelStatus s = statusEntry(*app, "web");
    EXPECT_FALSE(s.LocalReachable);
    EXPECT_EQ(s.LastLocalError, result.error().message());
    EXPECT_TRUE(s.Connected);
  }
  EXPECT_EQ(silent.count(), 1u);
}

TEST(TestTunnel, UnknownSubdomainLeavesTheTableUnchanged) {
  CannedReplyServer server(kOK);
  auto app = App::newApp("unused.json", configWith({localTunnel("web", server.port())}));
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
                         configWith({localTunnel("web", first.port(), false), localTunnel("web", second.port())}));
  ASSERT_TRUE(testTunnel(app, "web"));
  EXPECT_EQ(first.count(), 1u);
  EXPECT_EQ(second.count(), 0u);
  EXPECT_TRUE(statusEntry(*app, "web").LocalReachable);
}

TEST(HealthLoop, SweepsEnabledTunnelsEveryPeriodAndNeverTheDisabledOnes) {
  CannedReplyServer on(kServerError);
  CannedReplyServer off(kOK);
  auto app =
      App::newApp("unused.json", configWith({localTunnel("on", on.port()), localTunnel("off", off.port(), false)}));
  {
    std::jthread loop([app](std::stop_token stop) { healthLoop(app, stop, {.period = 5ms, .probeTimeout = 5s}); });
    ASSERT_TRUE(eventually([&] { return on.count() >= 3; }));
  }
  expectProbesEnded(app);
  EXPECT_TRUE(statusEntry(*app, "on").LocalReachable);
  EXPECT_EQ(off.count(), 0u);
  EXPECT_FALSE(statusEntry(*app, "off").LocalReachable);

  // On demand, the disabled tunnel is probed.
  ASSERT_TRUE(testTunnel(app, "off"));
  EXPECT_EQ(off.count(), 1u);
  EXPECT_TRUE(statusEntry(*app, "off").LocalReachable);
}

TEST(HealthLoop, FirstSweepRunsAtOnceAndStopEndsTheWaitForTheNext) {
  CannedReplyServer server(kOK);
  auto app = App::newApp("unused.json", configWith({localTunnel("web", server.port())}));
  std::stop_source run;
  std::thread loop([&] { healthLoop(app, run.get_token(), {.period = std::chrono::hours(1), .probeTimeout = 5s}); });
  // Within the bound only the sweep at start can have run.
  EXPECT_TRUE(eventually([&] { return statusEntry(*app, "web").LocalReachable; }));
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
    app =
        App::newApp("unused.json", configWith({localTunnel("slow", silent.port()), localTunnel("fast", quick.port())}));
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
  EXPECT_FALSE(statusEntry(*app, "slow").LocalReachable);
  EXPECT_FALSE(statusEntry(*app, "slow").LastLocalError.empty());
}

TEST(HealthLoop, ASweepRecordsWhatTheBlockingProbeRecords) {
  testing::TempDir dir;
  const auto cert = testing::TestCA::selfSigned(dir.path(), "camera", {"camera.invalid"});
  testing::HttpTestServer camera(
      [](const testing::TestRequest&) {
        return testing::TestResponse{200, {}, "frame"};
      },
      cert);
  CertificateDigest wrong = testing::certificateSHA256(cert.certFile);
  wrong[0] ^= 0x01;
  CannedReplyServer failing(kServerError);
  CannedReplyServer redirecting(kRedirect);
  CannedReplyServer app(kOK);
  // A head far longer than the few KiB a probe reads at a time.
  CannedReplyServer longHead("HTTP/1.1 200 OK\r\nX-Padding: " + std::string(16 * 1024, 'p') +
                             "\r\nContent-Length: 2\r\n\r\nok");
  BoundSocket refusing;
  struct Case {
    const char* name;
    TunnelConfig tunnel;
    bool reachable;
  };
  TunnelConfig pinned = localTunnel("pinned", 0);
  pinned.LocalHost = camera.url();
  pinned.LocalTLSFingerprint = formatTLSFingerprint(testing::certificateSHA256(cert.certFile));
  TunnelConfig misPinned = pinned;
  misPinned.Subdomain = "mispinned";
  misPinned.LocalTLSFingerprint = formatTLSFingerprint(wrong);
  TunnelConfig unpinned = pinned;
  unpinned.Subdomain = "unpinned";
  unpinned.LocalTLSFingerprint = "";
  TunnelConfig withPath = localTunnel("path", 0);
  withPath.LocalHost = app.url() + "/app#top";
  const Case cases[] = {
      {"server error", localTunnel("failing", failing.port()), true},
      {"redirect is not followed", localTunnel("redirecting", redirecting.port()), true},
      {"URL target probed at its path plus slash", withPath, true},
      {"long answer head", localTunnel("long", longHead.port()), true},
      {"refused", localTunnel("refused", refusing.port()), false},
      {"self-signed, trusted by its fingerprint", pinned, true},
      {"self-signed, another fingerprint", misPinned, false},
      {"self-signed, no fingerprint", unpinned, false},
  };
  std::vector<TunnelConfig> tunnels;
  for (const Case& c : cases) tunnels.push_back(c.tunnel);
  auto swept = App::newApp("unused.json", configWith(tunnels));
  for (const Case& c : cases) {
    swept->setStatus(c.tunnel.Subdomain, [&](TunnelStatus& s) {
      s.LocalReachable = !c.reachable;
      s.LastLocalError = c.reachable ? "stale" : "";
    });
  }
  sweepOnce(swept, {.probeTimeout = 5s});
  expectProbesEnded(swept);

  // The same probes, one by one on the caller's thread.
  auto probedAlone = App::newApp("unused.json", configWith(tunnels));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<> alone = testTunnel(probedAlone, c.tunnel.Subdomain, {.probeTimeout = 5s});
    ASSERT_EQ(alone.has_value(), c.reachable) << (alone ? "" : alone.error().message());
    const TunnelStatus s = statusEntry(*swept, c.tunnel.Subdomain);
    EXPECT_EQ(s.LocalReachable, c.reachable);
    EXPECT_EQ(withoutTimings(s.LastLocalError), alone ? "" : withoutTimings(alone.error().message()));
  }
  // Every request sent was the same.
  EXPECT_EQ(app.requests(), (std::vector<std::string>{"GET /app/ HTTP/1.1", "GET /app/ HTTP/1.1"}));
  EXPECT_EQ(failing.requests(), (std::vector<std::string>{"GET / HTTP/1.1", "GET / HTTP/1.1"}));
  EXPECT_EQ(camera.requestCount(), 2u);
}

TEST(HealthLoop, ASweepOfManyTunnelsRunsOnAFewThreadsAndStopLeavesItsProbesToEnd) {
  constexpr std::size_t kTunnels = 200;
  std::shared_ptr<App> app;
  {
    HoldingTarget slow;
    std::vector<TunnelConfig> tunnels;
    for (std::size_t i = 0; i < kTunnels; ++i) tunnels.push_back(localTunnel("t" + std::to_string(i), slow.port()));
    app = App::newApp("unused.json", configWith(tunnels));
    for (const TunnelConfig& t : tunnels) app->setStatus(t.Subdomain, [](TunnelStatus& s) { s.LocalReachable = true; });

    const std::size_t before = threadCount();
    std::jthread loop([app](std::stop_token stop) {
      healthLoop(app, stop, {.period = 1h, .probeTimeout = 60s, .maxProbeConnections = kTunnels});
    });
    ASSERT_TRUE(eventually([&] { return slow.accepted() == kTunnels; }));
    // Every probe hangs on the target now: the loop and one thread for all
    // its probes, not one per tunnel.
    EXPECT_LE(threadCount(), before + 2);
    loop.request_stop();
    loop.join();
    // Stopped mid-sweep, the probes run on, to their time limit or their answer.
    EXPECT_GT(app.use_count(), 1);
    EXPECT_TRUE(statusEntry(*app, "t0").LocalReachable);
  }
  // The target's end closes every connection: each probe ends and records.
  expectProbesEnded(app);
  for (std::size_t i = 0; i < kTunnels; ++i) {
    const TunnelStatus s = statusEntry(*app, "t" + std::to_string(i));
    EXPECT_FALSE(s.LocalReachable);
    EXPECT_NE(s.LastLocalError.find("Get \"http://127.0.0.1:"), std::string::npos) << s.LastLocalError;
  }
}

TEST(HealthLoop, ProbesBeyondTheConnectionBoundWaitAndEachGetsItsWholeTimeLimit) {
  HoldingTarget slow;
  CannedReplyServer quick(kOK);
  std::vector<TunnelConfig> tunnels;
  for (int i = 0; i < 6; ++i) tunnels.push_back(localTunnel("slow" + std::to_string(i), slow.port()));
  // Last in the list: probed only once a slot is free again.
  tunnels.push_back(localTunnel("quick", quick.port()));
  auto app = App::newApp("unused.json", configWith(tunnels));
  {
    std::jthread loop([app](std::stop_token stop) {
      healthLoop(app, stop, {.period = 1h, .probeTimeout = 300ms, .maxProbeConnections = 2});
    });
    ASSERT_TRUE(eventually([&] { return statusEntry(*app, "quick").LocalReachable; }));
  }
  expectProbesEnded(app);
  EXPECT_EQ(slow.accepted(), 6u);
  EXPECT_EQ(slow.mostOpen(), 2u);
  for (int i = 0; i < 6; ++i) {
    const TunnelStatus s = statusEntry(*app, "slow" + std::to_string(i));
    EXPECT_FALSE(s.LocalReachable);
    // Waiting for a slot did not count against the limit: each timed out
    // connected, after its own 300 ms.
    EXPECT_NE(s.LastLocalError.find("imed out"), std::string::npos) << s.LastLocalError;
  }
}

TEST(HealthLoop, AfterStopTheProbesInFlightEndAtTheirLimitAndTheWaitingOnesNeverStart) {
  HoldingTarget slow;
  std::vector<TunnelConfig> tunnels;
  for (int i = 0; i < 3; ++i) tunnels.push_back(localTunnel("slow" + std::to_string(i), slow.port()));
  auto app = App::newApp("unused.json", configWith(tunnels));
  for (const TunnelConfig& t : tunnels) {
    app->setStatus(t.Subdomain, [](TunnelStatus& s) { s.LastLocalError = "untouched"; });
  }
  {
    // The limit leaves the stop below ample time to come before the first
    // probe ends and would make room for the next.
    std::jthread loop([app](std::stop_token stop) {
      healthLoop(app, stop, {.period = 1h, .probeTimeout = 2s, .maxProbeConnections = 1});
    });
    ASSERT_TRUE(eventually([&] { return slow.accepted() == 1; }));
  }
  // The target still holds the connection: only the probe's own limit ends it.
  expectProbesEnded(app);
  EXPECT_EQ(slow.accepted(), 1u);
  const std::string ended = statusEntry(*app, "slow0").LastLocalError;
  EXPECT_NE(ended.find("imed out"), std::string::npos) << ended;
  for (const char* sub : {"slow1", "slow2"}) EXPECT_EQ(statusEntry(*app, sub).LastLocalError, "untouched") << sub;
}

}  // namespace
}  // namespace vortlin
