// Cancellation tokens: std::stop_token, with child sources and interruptible
// waits. A child is stopped when its parent is stopped or by its own requestStop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace vortlin {

class ChildStopSource {
 public:
  explicit ChildStopSource(std::stop_token parent)
      : link_(std::in_place, std::move(parent), std::function<void()>([this] { source_.request_stop(); })) {}
  ChildStopSource(const ChildStopSource&) = delete;
  ChildStopSource& operator=(const ChildStopSource&) = delete;

  std::stop_token token() const noexcept { return source_.get_token(); }
  void requestStop() noexcept { source_.request_stop(); }

 private:
  std::stop_source source_;  // declared before link_: the callback may fire in link_'s constructor
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

// Sleeps for `duration` unless `stop` is requested first. Returns true when
// stopped (at once if already stopped), false when the time ran out.
template <class Rep, class Period>
bool sleepUnlessStopped(std::stop_token stop, std::chrono::duration<Rep, Period> duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, duration, [] { return false; }), stop.stop_requested();
}

// Blocks until stop is requested.
inline void waitUntilStopped(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace vortlin
