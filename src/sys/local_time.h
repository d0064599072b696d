// The local time zone, for times written with their offset.
#pragma once

#include <ctime>

namespace vortlin::sys {

struct LocalTime {
  std::tm wall{};          // the local wall-clock date and time
  long offsetMinutes = 0;  // of the local zone from UTC at that instant (east positive)
};

// `t` in the local time zone. Thread-safe.
LocalTime localTime(std::time_t t);

}  // namespace vortlin::sys
