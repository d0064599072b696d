// Waiting for an event in tests without depending on machine speed: poll a
// condition until it holds or a generous bound has passed.
#pragma once

#include <chrono>
#include <thread>

namespace vortlin::testing {

// Upper bound for any awaited event; generous so a loaded machine never fails a test.
inline constexpr std::chrono::seconds kPatience{30};

// Polls `done` until it holds (true) or `patience` has passed (false).
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds patience = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vortlin::testing
