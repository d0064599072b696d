#include "admin/http_date.h"

namespace vortlin::admin {

std::string httpDate(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(when);
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::string(kDays[weekday{day}.c_encoding()]) + ", " + two(static_cast<unsigned>(ymd.day())) + " " +
         kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year())) + " " +
         two(hms.hours().count()) + ":" + two(hms.minutes().count()) + ":" +
         two(static_cast<long>(hms.seconds().count())) + " GMT";
}

}  // namespace vortlin::admin
