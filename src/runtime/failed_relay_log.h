// One log line for every relayed request that failed (an error reply, or an
// answer over the body cap), so an operator whose target is down finds it in
// the log. At most `perMinute` lines per tunnel in each minute; the rest of
// that minute is counted and reported in one line when the minute is over,
// so a dead target under load cannot flood the log. Thread-safe; no line is
// written while the internal lock is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "link/tunnel_observer.h"

namespace vortlin {

class FailedRelayLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  static constexpr std::chrono::seconds kWindow{60};

  // `sink` receives each whole line (log::line in the agent).
  FailedRelayLog(std::size_t perMinute, Sink sink);

  // Whether the record is a failure worth a line.
  static bool isFailure(const RelayRecord& r) { return !r.error.empty() || r.responseTooLarge; }

  // Logs the failed request `r` (texts already cut) of tunnel `subdomain`, or
  // counts it when this minute's lines for the tunnel are used up.
  void failed(const std::string& subdomain, const RelayRecord& r, Clock::time_point now);
  // Writes the count of every tunnel whose minute is over and had lines left
  // out. Called periodically, so the count appears without a further failure.
  void flush(Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t logged = 0;
    std::size_t suppressed = 0;
  };
  // REQUIRES: mu_ held. Ends `w` when its minute is over, adding its count line to `out`.
  static void closeIfOver(const std::string& subdomain, Window& w, Clock::time_point now,
                          std::vector<std::string>& out);

  const std::size_t perMinute_;
  const Sink sink_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace vortlin
