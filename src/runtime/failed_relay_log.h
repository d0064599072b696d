// One log line for every relayed request that failed (an error reply, or an
// answer over the body cap), so an operator whose target is down finds it in
// the log. At most `perMinute` lines per tunnel in each minute; the rest of
// that minute is counted and reported in one line when the minute is over,
// so a dead target under load cannot flood the log. Thread-safe; no line is
// written while the internal lock is held.
#pragma once

#include <cstddef>
#include <string>

#include "base/rate_limited_log.h"
#include "link/tunnel_observer.h"

namespace vortlin {

class FailedRelayLog {
 public:
  using Clock = RateLimitedLog::Clock;
  using Sink = RateLimitedLog::Sink;

  // `sink` receives each whole line (log::line in the agent).
  FailedRelayLog(std::size_t perMinute, Sink sink);

  // Whether the record is a failure worth a line.
  static bool isFailure(const RelayRecord& r) { return !r.error.empty() || r.responseTooLarge; }

  // Logs the failed request `r` (texts already cut) of tunnel `subdomain`, or
  // counts it when this minute's lines for the tunnel are used up.
  void failed(const std::string& subdomain, const RelayRecord& r, Clock::time_point now);
  // Writes the count of every tunnel whose minute is over and had lines left
  // out. Called periodically, so the count appears without a further failure.
  void flush(Clock::time_point now) { lines_.flush(now); }

 private:
  RateLimitedLog lines_;  // keyed by subdomain
};

}  // namespace vortlin
