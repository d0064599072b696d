// The agent's metrics in the Prometheus text exposition format (version
// 0.0.4), written by hand: the format is a few lines of text and no client
// library builds for every target of this program. Per tunnel (label
// "subdomain"): connected and target-reachable gauges, connection attempts,
// registration refusals, relayed requests by status class, relay errors,
// request and answer body bytes (counters) and the relay duration histogram;
// for the process: build info (the agent's version and the OpenSSL and
// libcurl it runs with), start time, open gateway connections, the body
// bytes in flight and the requests refused for the body budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "link/library_versions.h"
#include "runtime/app.h"

namespace vortlin::admin {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

struct MetricsInput {
  Status status;                                 // connected and reachable of the configured tunnels
  LibraryVersions libraries;                     // as libraryVersions() gives them
  std::map<std::string, TunnelFigures> figures;  // counters of every tunnel that reported
  std::int64_t openConnections = 0;
  std::chrono::system_clock::time_point startTime;
  std::size_t bodyBytesInFlight = 0;
  std::uint64_t bodyBudgetRefusals = 0;
};

// Tunnels are those of the status and of the figures, by subdomain in byte
// order; a configured tunnel without figures reports zero counters.
std::string metricsText(const MetricsInput& in);

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);

}  // namespace vortlin::admin
