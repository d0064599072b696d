#include "sys/local_time.h"

namespace vortlin::sys {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.wall);
  // No tm_gmtoff here: the local wall time read as UTC, minus the instant.
  std::tm wall = out.wall;
  out.offsetMinutes = static_cast<long>(_mkgmtime(&wall) - t) / 60;
  return out;
}

}  // namespace vortlin::sys
