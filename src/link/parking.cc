#include "link/parking.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/detached_thread.h"

namespace vortlin {

Parking* Parking::shared() {
  // Never destroyed: its thread runs until the process ends, and may still
  // use it while static objects are destroyed.
  static Parking* const parking = []() -> Parking* {
    auto wakeup = sys::WakeupSignal::open();
    if (!wakeup) return nullptr;
    auto* p = new Parking(std::move(*wakeup));
    if (!startDetached([p] { p->run(); })) {
      delete p;
      return nullptr;
    }
    return p;
  }();
  return parking;
}

void Parking::parkConnection(sys::SocketHandle s, std::function<void()> onReadable) {
  {
    std::lock_guard lock(mu_);
    connections_.push_back({s, std::move(onReadable)});
  }
  // The wait under way does not watch the new entry yet.
  wakeup_.signal();
}

void Parking::parkUntil(std::chrono::steady_clock::time_point due, std::stop_token stop,
                        std::function<void(bool)> then) {
  {
    std::lock_guard lock(mu_);
    pauses_.push_back({due, stop, std::move(then), nullptr});
    // Registered under the lock, so the entry is complete before a stop
    // can wake the thread to look at it.
    pauses_.back().onStop = std::make_unique<std::stop_callback<Wake>>(std::move(stop), Wake{this});
  }
  // The wait under way may last beyond `due`.
  wakeup_.signal();
}

std::size_t Parking::connections() {
  std::lock_guard lock(mu_);
  return connections_.size();
}

std::size_t Parking::pauses() {
  std::lock_guard lock(mu_);
  return pauses_.size();
}

void Parking::run() {
  using Clock = std::chrono::steady_clock;
  // The longest wait; new entries, stops and the next pause's end end it earlier.
  constexpr std::chrono::milliseconds kLongestWait{60'000};
  std::vector<std::function<void()>> readable;
  std::vector<Pause> ended;
  for (;;) {
    std::size_t watched = 0;
    auto wait = kLongestWait;
    {
      std::lock_guard lock(mu_);
      pollSet_.clear();
      pollSet_.add(wakeup_.pollable(), true, false);
      for (const Connection& c : connections_) pollSet_.add(c.socket, true, false);
      watched = connections_.size();
      const auto now = Clock::now();
      for (const Pause& p : pauses_) {
        wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(std::max(p.due - now, Clock::duration{0})));
      }
    }
    if (pollSet_.wait(wait) < 0) {
      // Interrupted, or out of resources: try again shortly, never spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (pollSet_.readiness(0).any) wakeup_.drain();
    {
      std::lock_guard lock(mu_);
      // Entries 1..watched of the set are connections_[0..watched); later
      // ones were added during the wait and are watched from the next one on.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (i < watched && pollSet_.readiness(i + 1).any) {
          readable.push_back(std::move(connections_[i].onReadable));
          continue;
        }
        if (kept != i) connections_[kept] = std::move(connections_[i]);
        ++kept;
      }
      connections_.erase(connections_.begin() + static_cast<std::ptrdiff_t>(kept), connections_.end());

      const auto now = Clock::now();
      const auto over = std::stable_partition(pauses_.begin(), pauses_.end(),
                                              [&](const Pause& p) { return p.due > now && !p.stop.stop_requested(); });
      std::move(over, pauses_.end(), std::back_inserter(ended));
      pauses_.erase(over, pauses_.end());
    }
    for (auto& onReadable : readable) onReadable();
    readable.clear();
    for (Pause& p : ended) {
      // Its stop callback goes first: `then` may start the next wait on `stop`.
      p.onStop.reset();
      p.then(p.stop.stop_requested());
    }
    ended.clear();
  }
}

}  // namespace vortlin
