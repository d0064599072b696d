// A TunnelObserver for tests: keeps every relayed request's record by its
// request ID; the other events are ignored. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "link/tunnel_observer.h"

namespace vortlin::testing {

class RecordingObserver final : public TunnelObserver {
 public:
  void dialing() noexcept override {}
  void connectionOpened() noexcept override {}
  void connectionClosed() noexcept override {}
  void registrationRefused() noexcept override {}
  void relayed(RelayRecord&& r) noexcept override {
    std::lock_guard lock(mu_);
    records_[r.requestID] = std::move(r);
    cv_.notify_all();
  }

  // The record of request `id`, if it was reported.
  std::optional<RelayRecord> record(const std::string& id) {
    std::lock_guard lock(mu_);
    const auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

  // Every record, once `n` are there or after 60 s.
  std::map<std::string, RelayRecord> waitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return records_.size() >= n; });
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, RelayRecord> records_;
};

}  // namespace vortlin::testing
