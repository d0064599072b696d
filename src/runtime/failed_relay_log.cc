/*
 * Limits failure lines with one counting window per subdomain, opened by a failure rather than by
 * the clock's minute. Both failed() and flush() close expired windows through closeIfOver(),
 * gather their lines under the mutex and hand them to the sink after releasing it.
 */
#include "runtime/failed_relay_log.h"

#include <utility>

#include "link/forward.h"

namespace vortlin {

FailedRelayLog::FailedRelayLog(std::size_t perMinute, Sink sink) : perMinute_(perMinute), sink_(std::move(sink)) {}

void FailedRelayLog::closeIfOver(const std::string& subdomain, Window& w, Clock::time_point now,
                                 std::vector<std::string>& out) {
  // A window exactly 60 s old counts as over.
  if (now - w.start < kWindow) return;
  if (w.suppressed > 0) {
    out.push_back("[" + subdomain + "] " + std::to_string(w.suppressed) +
                  " more failed requests in the last minute were not logged");
  }
  w = Window{};
  w.start = now;
}

void FailedRelayLog::failed(const std::string& subdomain, const RelayRecord& r, Clock::time_point now) {
  std::vector<std::string> lines;
  bool logThis = false;
  {
    std::lock_guard lock(mu_);
    auto [it, fresh] = windows_.try_emplace(subdomain);
    Window& w = it->second;
    if (fresh) {
      w.start = now;
    } else {
      closeIfOver(subdomain, w, now, lines);
    }
    // With perMinute 2, five failures in one window give two lines and a count of 3; the first
    // failure after it writes that count, then its own line.
    if (w.logged < perMinute_) {
      ++w.logged;
      logThis = true;
    } else {
      ++w.suppressed;
    }
  }
  if (logThis) {
    // An empty error is taken to mean an oversized answer, so callers should pass only records
    // that isFailure() accepts.
    const std::string reason =
        r.error.empty() ? "answer larger than " + std::to_string(kMaxResponseBody) + " bytes, cut" : r.error;
    lines.push_back("[" + subdomain + "] request " + r.requestID + " " + (r.method.empty() ? "GET" : r.method) +
                    " " + r.path + " failed: " + reason);
  }
  for (const auto& line : lines) sink_(line);
}

void FailedRelayLog::flush(Clock::time_point now) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mu_);
    for (auto it = windows_.begin(); it != windows_.end();) {
      // An open window has at least one non-zero counter, so both being zero means it was just
      // closed.
      closeIfOver(it->first, it->second, now, lines);
      // A quiet tunnel's window is dropped: its next failure starts a fresh one.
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
