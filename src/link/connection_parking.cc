#include "link/connection_parking.h"

#include <chrono>
#include <thread>

#include "base/detached_thread.h"

namespace vortlin {

ConnectionParking* ConnectionParking::shared() {
  // Never destroyed: its thread runs until the process ends, and may still
  // use it while static objects are destroyed.
  static ConnectionParking* const parking = []() -> ConnectionParking* {
    auto wakeup = sys::WakeupSignal::open();
    if (!wakeup) return nullptr;
    auto* p = new ConnectionParking(std::move(*wakeup));
    if (!startDetached([p] { p->run(); })) {
      delete p;
      return nullptr;
    }
    return p;
  }();
  return parking;
}

void ConnectionParking::park(sys::SocketHandle s, std::function<void()> onReadable) {
  {
    std::lock_guard lock(mu_);
    parked_.push_back({s, std::move(onReadable)});
  }
  // The wait under way does not watch the new entry yet.
  wakeup_.signal();
}

std::size_t ConnectionParking::parked() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ConnectionParking::run() {
  // The longest wait; new entries and handed-back ones end it earlier.
  constexpr std::chrono::milliseconds kLongestWait{60'000};
  std::vector<std::function<void()>> ready;
  for (;;) {
    std::size_t watched = 0;
    {
      std::lock_guard lock(mu_);
      pollSet_.clear();
      pollSet_.add(wakeup_.pollable(), true, false);
      for (const Parked& p : parked_) pollSet_.add(p.socket, true, false);
      watched = parked_.size();
    }
    if (pollSet_.wait(kLongestWait) < 0) {
      // Interrupted, or out of resources: try again shortly, never spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (pollSet_.readiness(0).any) wakeup_.drain();
    {
      std::lock_guard lock(mu_);
      // Entries 1..watched of the set are parked_[0..watched); later ones
      // were added during the wait and are watched from the next one on.
      std::size_t kept = 0;
      for (std::size_t i = 0; i < parked_.size(); ++i) {
        if (i < watched && pollSet_.readiness(i + 1).any) {
          ready.push_back(std::move(parked_[i].onReadable));
          continue;
        }
        if (kept != i) parked_[kept] = std::move(parked_[i]);
        ++kept;
      }
      parked_.erase(parked_.begin() + static_cast<std::ptrdiff_t>(kept), parked_.end());
    }
    for (auto& onReadable : ready) onReadable();
    ready.clear();
  }
}

}  // namespace vortlin
