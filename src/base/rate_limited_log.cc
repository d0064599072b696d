#include "base/rate_limited_log.h"

#include <utility>

namespace vortlin {

RateLimitedLog::RateLimitedLog(std::size_t perMinute, CountLine countLine, Sink sink)
    : perMinute_(perMinute), countLine_(std::move(countLine)), sink_(std::move(sink)) {}

void RateLimitedLog::closeIfOver(const std::string& key, Window& w, Clock::time_point now,
                                 std::vector<std::string>& out) const {
  if (now - w.start < kWindow) return;
  if (w.suppressed > 0) out.push_back(countLine_(key, w.suppressed));
  w = Window{};
  w.start = now;
}

void RateLimitedLog::add(const std::string& key, const std::function<std::string()>& makeLine, Clock::time_point now) {
  std::vector<std::string> lines;
  bool logThis = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = windows_.try_emplace(key);
    Window& w = it->second;
    if (fresh) {
      w.start = now;
    } else {
      closeIfOver(key, w, now, lines);
    }
    if (w.logged < perMinute_) {
      ++w.logged;
      logThis = true;
    } else {
      ++w.suppressed;
    }
  }
  if (logThis) lines.push_back(makeLine());
  for (const auto& line : lines) sink_(line);
}

void RateLimitedLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      closeIfOver(it->first, it->second, now, lines);
      // A quiet key's window is dropped: its next line starts a fresh one.
      if (it->second.logged == 0 && it->second.suppressed == 0) {
        it = windows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& line : lines) sink_(line);
}

}  // namespace vortlin
