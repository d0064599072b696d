// The page's diagnoses: one run at a time, its steps visible while it runs,
// read by several requests at once (also under ThreadSanitizer).
#include "admin/diagnosis_runs.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <vector>

#include "runtime/app.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace vortlin::admin {
namespace {

// A port on 127.0.0.1 that nothing listens on.
std::string closedAddress() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

TEST(DiagnosisRuns, OneRunAtATimeWhoseStepsAreReadWhileItRuns) {
  testing::TempDir dir;
  // A target that takes connections (the system's backlog) and never
  // answers: its probe runs until the time limit, so the run lasts that long.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Config cfg;
  cfg.AgentID = "a1";
  cfg.Token = "token-de-prueba-0123456789";
  cfg.Server = closedAddress();
  cfg.ServerName = "localhost";
  cfg.TLS = true;
  cfg.AdminListen = "127.0.0.1:7075";
  cfg.Tunnels = {TunnelConfig{.Name = "App",
                              .Subdomain = "app",
                              .LocalHost = "127.0.0.1",
                              .LocalPort = silent.local_endpoint().port(),
                              .Enabled = true}};
  auto app = App::newApp(dir.file("config.json"), cfg);
  DiagnosisRuns runs(std::chrono::milliseconds(3000));
  EXPECT_EQ(runs.view().id, 0u);

  auto first = runs.start(app);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (runs.view().running) {
        (void)runs.view().report.steps.size();
        std::this_thread::yield();
      }
    });
  }
  auto again = runs.start(app);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->running);
  ASSERT_TRUE(testing::eventually([&] { return !runs.view().running; }));
  for (auto& t : readers) t.join();
  EXPECT_EQ(again->id, first->id) << "a request while one runs joins it";

  const DiagnosisRuns::View done = runs.view();
  ASSERT_FALSE(done.report.steps.empty());
  EXPECT_EQ(done.report.steps.front().name, "config");
  EXPECT_FALSE(done.report.ok());
  std::vector<std::string> failed;
  for (const DiagnosisStep& s : done.report.steps) {
    if (!s.ok) failed.push_back(s.name);
  }
  EXPECT_EQ(failed, (std::vector<std::string>{"gateway.tcp", "target.app.http", "agent.app"}));
  // The agent's own view: the tunnel of this App, not connected.
  EXPECT_EQ(done.report.steps.back().name, "agent.app");

  silent.close();  // the next run is refused at once
  auto next = runs.start(app);
  ASSERT_TRUE(next.has_value());
  EXPECT_GT(next->id, done.id);
  ASSERT_TRUE(testing::eventually([&] { return !runs.view().running; }));
}

}  // namespace
}  // namespace vortlin::admin
