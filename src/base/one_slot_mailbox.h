// A queue of capacity one whose put never waits. A put into a full mailbox is
// dropped, so requests that arrive while one is pending merge into that one.
// Safe for concurrent use from any number of putters and takers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vortlin {

template <class T>
class OneSlotMailbox {
 public:
  // Returns false (and drops value) when the slot is already full.
  bool put(T value) {
    {
      std::lock_guard lock(mu_);
      if (slot_) return false;
      slot_.emplace(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Takes the item without waiting, if there is one.
  std::optional<T> tryTake() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  // Waits until an item can be taken or stop is requested. When both are
  // ready, either may win. Returns nullopt on stop.
  std::optional<T> take(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [&] { return slot_.has_value(); });
    return takeLocked();
  }

  // As take(), but also gives up after timeout.
  template <class Rep, class Period>
  std::optional<T> takeFor(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, stop, timeout, [&] { return slot_.has_value(); });
    return takeLocked();
  }

 private:
  std::optional<T> takeLocked() {
    std::optional<T> out;
    out.swap(slot_);
    return out;
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;  // guarded by mu_
};

// An item that carries no data.
struct Signal {};

}  // namespace vortlin
