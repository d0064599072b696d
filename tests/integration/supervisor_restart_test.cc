// Restarts of the tunnels while requests are being forwarded: the real
// supervisor and connection runs of an App, the development gateway, and a
// local target that takes its time to answer, over loopback.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "runtime/app.h"
#include "runtime/supervisor.h"
#include "support/callers_in_flight.h"
#include "support/devgateway_process.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::HttpTestServer;
using testing::localTunnel;
using testing::TestRequest;
using testing::TestResponse;

// A configuration change that renames another tunnel, and "reconnect", each
// restart every tunnel while requests are in flight on tunnel "a". Every
// request the target answers within its 100 ms reaches its caller with the
// target's answer; one that takes 2 s ends as before, with the connection;
// the next generation serves both tunnels.
TEST(SupervisorRestart, RequestsInFlightAreAnsweredAcrossARestart) {
  HttpTestServer local([](const TestRequest& r) {
    std::this_thread::sleep_for(r.target == "/slow" ? 2s : 100ms);
    return testing::CallersInFlight::answerOf(r);
  });
  testing::TempDir dir;
  testing::DevGatewayProcess gw(VORTLIN_DEVGATEWAY_PATH, {"-tokens", dir.write("tokens", "agent-1 secret-1\n")});
  Config cfg;
  cfg.AgentID = "agent-1";
  cfg.Token = "secret-1";
  cfg.Server = gw.agentsAddress();
  cfg.ServerName = "localhost";
  cfg.TLS = false;
  cfg.AdminListen = "127.0.0.1:7075";
  cfg.Tunnels = {localTunnel("a", local.port()), localTunnel("b", local.port())};
  auto app = App::newApp(dir.file("config.json"), cfg);
  // Its end stops the run, and waits for the supervisor.
  std::jthread supervising([&](std::stop_token runToken) { supervisor(app, runToken); });

  auto bothServe = [&] {
    return testing::eventually([&] {
      return testing::httpRequest(gw.publicAddress(), "a.localhost", "GET", "/up").status == 200 &&
             testing::httpRequest(gw.publicAddress(), "b.localhost", "GET", "/up").status == 200;
    });
  };
  ASSERT_TRUE(bothServe());

  struct Case {
    const char* name;
    std::function<void()> restart;
  } cases[] = {
      {"tunnel b renamed",
       [&] {
         Config changed = app->config();
         changed.Tunnels[1].Name = "B, renamed";
         const auto updated = app->updateConfig(changed);
         ASSERT_TRUE(updated.has_value()) << updated.error().message();
       }},
      {"reconnect", [&] { app->requestRestart(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = local.requestCount();
    testing::CallersInFlight callers(gw.publicAddress(), "a.localhost");
    ASSERT_TRUE(local.waitForRequests(before + testing::CallersInFlight::kCalls, testing::kPatience));
    c.restart();
    callers.expectAnsweredButTheSlowOneLost();
    EXPECT_TRUE(bothServe());
  }
}

}  // namespace
}  // namespace vortlin
