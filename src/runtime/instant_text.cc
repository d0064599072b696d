#include "runtime/instant_text.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "sys/local_time.h"

namespace vortlin {

std::string formatInstant(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const nanoseconds sinceEpoch = duration_cast<nanoseconds>(t.time_since_epoch());
  const seconds whole = floor<seconds>(sinceEpoch);
  const long long fraction = (sinceEpoch - whole).count();  // 0 .. 999999999
  const std::time_t tt = static_cast<std::time_t>(whole.count());
  const sys::LocalTime zoned = sys::localTime(tt);
  const std::tm& local = zoned.wall;

  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  std::string out(buf);
  if (fraction != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", fraction);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  const long offsetMinutes = zoned.offsetMinutes;
  if (offsetMinutes == 0) {
    out += 'Z';
  } else {
    const long a = std::labs(offsetMinutes);
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
    out += buf;
  }
  return out;
}

}  // namespace vortlin
