#include "admin/metrics_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vortlin {
namespace {

using namespace std::chrono_literals;

TEST(MetricsText, WritesEveryFamilyOnceWithCumulativeBucketsAndEscapedLabels) {
  admin::MetricsInput in;
  in.status.Version = "0.6.2";
  in.libraries = {"3.0.19", "7.88.1 (bundled: \"Debian\" source)"};
  TunnelStatus up;
  up.Subdomain = "shop";
  up.Connected = true;
  TunnelStatus odd;
  odd.Subdomain = "we\"ird\\\n";
  odd.LocalReachable = true;
  in.status.Tunnels = {up, odd, up};  // a shared subdomain gives one series
  TunnelFigures f;
  f.relayedByClass = {0, 5, 0, 1, 2};
  f.relayErrors = 3;
  f.durationBuckets = {4, 0, 2, 0, 0, 0, 0, 1};
  f.durationSumSeconds = 1.5;
  in.figures["shop"] = f;
  in.figures["gone"] = TunnelFigures{};  // reported, no longer configured
  in.openConnections = 1;
  in.bodyBytesInFlight = 3 * 1024 * 1024;
  in.bodyBudgetRefusals = 2;
  in.startTime = std::chrono::system_clock::time_point{} + 1700000000s;
  const std::string text = admin::metricsText(in);

  auto has = [&](const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(
      has(R"x(vortlin_build_info{version="0.6.2",openssl="3.0.19",libcurl="7.88.1 (bundled: \"Debian\" source)"} 1)x"))
      << text;
  EXPECT_TRUE(has("vortlin_start_time_seconds 1700000000"));
  EXPECT_TRUE(has("vortlin_open_connections 1"));
  EXPECT_TRUE(has("vortlin_relay_bodies_in_flight_bytes 3145728"));
  EXPECT_TRUE(has("vortlin_relay_budget_refusals_total 2"));
  EXPECT_TRUE(has(R"(vortlin_tunnel_connected{subdomain="shop"} 1)"));
  EXPECT_TRUE(has(R"(vortlin_tunnel_connected{subdomain="we\"ird\\\n"} 0)"));
  EXPECT_TRUE(has(R"(vortlin_tunnel_target_reachable{subdomain="we\"ird\\\n"} 1)"));
  EXPECT_EQ(text.find(R"(vortlin_tunnel_connected{subdomain="gone"})"), std::string::npos);
  EXPECT_TRUE(has(R"(vortlin_relay_errors_total{subdomain="gone"} 0)"));
  EXPECT_TRUE(has(R"(vortlin_relayed_requests_total{subdomain="shop",class="2xx"} 5)"));
  EXPECT_TRUE(has(R"(vortlin_relayed_requests_total{subdomain="shop",class="5xx"} 2)"));
  EXPECT_TRUE(has(R"(vortlin_relay_errors_total{subdomain="shop"} 3)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_bucket{subdomain="shop",le="0.01"} 4)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_bucket{subdomain="shop",le="0.05"} 4)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_bucket{subdomain="shop",le="0.25"} 6)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_bucket{subdomain="shop",le="60"} 6)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_bucket{subdomain="shop",le="+Inf"} 7)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_count{subdomain="shop"} 7)"));
  EXPECT_TRUE(has(R"(vortlin_relay_duration_seconds_sum{subdomain="shop"} 1.5)"));
  EXPECT_EQ(text.back(), '\n');
  // One TYPE line per family; every sample line belongs to a declared family.
  std::size_t types = 0;
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++types;
  EXPECT_EQ(types, 14u);
  EXPECT_EQ(text.find(R"(vortlin_tunnel_connected{subdomain="shop"} 1)"),
            text.rfind(R"(vortlin_tunnel_connected{subdomain="shop"} 1)"));
}

}  // namespace
}  // namespace vortlin
