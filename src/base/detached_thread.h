// Starting a thread that nobody joins: a task that ends on its own (it holds
// what it needs and watches its own stop token or time limit). Safe from any
// thread.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "base/error.h"

namespace vortlin {

// Runs `task` on a new detached thread. Fails, with the system's reason,
// when no thread can be started (the task then never runs and is destroyed
// here): the caller decides what that costs, so it is never ignored.
template <class Task>
[[nodiscard]] Result<> startDetached(Task&& task) {
  try {
    std::thread(std::forward<Task>(task)).detach();
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

}  // namespace vortlin
