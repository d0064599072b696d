// Log lines under a budget: at most `perMinute` lines per key in each minute
// (a minute starts with the key's first line after a quiet one); the lines
// beyond it are counted, and once the minute is over one line reports the
// count, written with the key's next line or by flush(). So a flood of one
// kind of event (a dead target under load, a script guessing the admin key)
// cannot flood the log, and what was left out is still told.
// Thread-safe; no line is written while the internal lock is held.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vortlin {

class RateLimitedLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  // The line that reports `count` lines of `key` left out in a minute.
  using CountLine = std::function<std::string(const std::string& key, std::size_t count)>;
  static constexpr std::chrono::seconds kWindow{60};

  // `sink` receives each whole line (log::line in the agent).
  RateLimitedLog(std::size_t perMinute, CountLine countLine, Sink sink);

  // Writes the line that `makeLine` gives for `key`, or counts it when this
  // minute's lines for the key are used up (`makeLine` is then not called).
  void add(const std::string& key, const std::function<std::string()>& makeLine, Clock::time_point now);
  // Writes the count of every key whose minute is over and had lines left
  // out. Called periodically, so the count appears without a further line.
  void flush(Clock::time_point now);

 private:
  struct Window {
    Clock::time_point start;
    std::size_t logged = 0;
    std::size_t suppressed = 0;
  };
  // REQUIRES: mu_ held. Ends `w` when its minute is over, adding its count line to `out`.
  void closeIfOver(const std::string& key, Window& w, Clock::time_point now, std::vector<std::string>& out) const;

  const std::size_t perMinute_;
  const CountLine countLine_;
  const Sink sink_;
  std::mutex mu_;
  std::map<std::string, Window> windows_;  // guarded by mu_
};

}  // namespace vortlin
