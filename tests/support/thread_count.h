// The threads of the test process, for tests of what a component keeps
// running (Linux: /proc/self/task).
#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>

namespace vortlin::testing {

// How many threads the process has now.
inline std::size_t threadCount() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

}  // namespace vortlin::testing
