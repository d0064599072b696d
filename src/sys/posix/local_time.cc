/*
 * Converts a time to local fields and whole minutes east of UTC: 19800 seconds give 330.
 */
#include "sys/local_time.h"

namespace vortlin::sys {

LocalTime localTime(std::time_t t) {
  LocalTime out;
  localtime_r(&t, &out.wall);
  out.offsetMinutes = out.wall.tm_gmtoff / 60;
  return out;
}

}  // namespace vortlin::sys
