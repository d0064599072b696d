// What the agent keeps of its tunnels' traffic for the operator: the request
// activity ring, per-tunnel counters for the metrics, the count of open
// gateway connections, the bodies held against the process's body budget
// (link/body_budget.h) and the failed-relay log lines. It hands each tunnel
// manager an observer bound to its subdomain (the link layer reports into it
// without knowing the runtime).
//
// Thread-safe. On the relay path a request costs atomic increments and the
// one critical section of the activity ring; the failure log takes its own
// lock only for failed requests. None of these locks is ever held together
// with the App's lock or with another of them.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/body_budget.h"
#include "link/tunnel_observer.h"
#include "runtime/failed_relay_log.h"
#include "runtime/request_activity.h"

namespace vortlin {

inline constexpr std::size_t kActivityCapacity = 200;
inline constexpr std::size_t kFailedRelayLinesPerMinute = 10;

// Upper bounds of the relay duration histogram, in seconds (55 s is the
// forwarding time limit).
inline constexpr std::array<double, 7> kRelayDurationBuckets{0.01, 0.05, 0.25, 1, 5, 15, 60};

// One tunnel's figures as read at one moment. Counters only rise.
struct TunnelFigures {
  std::uint64_t connectionAttempts = 0;
  std::uint64_t registrationRefusals = 0;
  std::array<std::uint64_t, 5> relayedByClass{};  // status 1xx .. 5xx
  std::uint64_t relayedOther = 0;                 // a status outside 100..599
  std::uint64_t relayErrors = 0;                  // error replies
  // Requests per duration bucket (not cumulative); the last slot is beyond every bound.
  std::array<std::uint64_t, kRelayDurationBuckets.size() + 1> durationBuckets{};
  double durationSumSeconds = 0;
  std::uint64_t requestBodyBytes = 0;
  std::uint64_t responseBodyBytes = 0;
};

class Traffic : public std::enable_shared_from_this<Traffic> {
 public:
  struct Options {
    std::size_t activityCapacity = kActivityCapacity;
    std::size_t failedLinesPerMinute = kFailedRelayLinesPerMinute;
    FailedRelayLog::Sink logSink;  // empty: log::line
  };
  static std::shared_ptr<Traffic> create(Options options);
  static std::shared_ptr<Traffic> create() { return create(Options{}); }

  // The observer for every connection run of tunnel `subdomain`. Observers
  // share this object; they may outlive the App's other users.
  std::shared_ptr<TunnelObserver> observerFor(const std::string& subdomain);

  // The recorded requests, newest first, optionally of one tunnel only.
  std::vector<ActivityEntry> activity(std::optional<std::string_view> subdomain = std::nullopt) const {
    return activity_.newestFirst(subdomain);
  }
  // Figures of every tunnel that has reported anything, by subdomain.
  std::map<std::string, TunnelFigures> figures() const;
  std::int64_t openConnections() const noexcept { return openConnections_.load(std::memory_order_relaxed); }
  // Bytes of relayed bodies held now across every tunnel, and the requests
  // refused because theirs would have passed the budget.
  std::size_t bodyBytesInFlight() const noexcept { return BodyBudget::process().inFlight(); }
  std::uint64_t bodyBudgetRefusals() const noexcept { return BodyBudget::process().refusals(); }
  std::chrono::system_clock::time_point startTime() const noexcept { return startTime_; }

  // Writes the counts of failure lines left out in minutes that are over.
  void flushFailureLog() { failures_.flush(FailedRelayLog::Clock::now()); }

 private:
  struct Counters;
  class Observer;
  explicit Traffic(Options options);

  const std::chrono::system_clock::time_point startTime_;
  RequestActivity activity_;
  FailedRelayLog failures_;
  std::atomic<std::int64_t> openConnections_{0};
  mutable std::mutex countersMu_;
  std::map<std::string, std::shared_ptr<Counters>> counters_;  // guarded by countersMu_
};

}  // namespace vortlin
