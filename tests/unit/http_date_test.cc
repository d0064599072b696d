/*
 * Checks that httpDate writes a time point as a fixed-width GMT date, with padded days, a leap day
 * and whole seconds.
 */
#include "admin/http_date.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

using namespace std::chrono;

TEST(AdminHttpDate, WritesTheFixedDateFormatInUTC) {
  struct Case {
    sys_seconds when;
    const char* text;
  } cases[] = {
      {sys_days{2006y / January / 2} + 15h + 4min + 5s, "Mon, 02 Jan 2006 15:04:05 GMT"},
      {sys_days{1970y / January / 1}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days{2024y / February / 29} + 23h + 59min + 59s, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_days{2026y / December / 31} + 9h, "Thu, 31 Dec 2026 09:00:00 GMT"},
  };
  for (const auto& c : cases) EXPECT_EQ(httpDate(c.when), c.text);
}

TEST(AdminHttpDate, DropsFractionsOfASecond) {
  const auto when = sys_days{2006y / January / 2} + 15h + 4min + 5s + 999ms;
  // The sum counts milliseconds, so it is cast to the clock's own duration; rounding to the
  // nearest second would print 15:04:06 here.
  EXPECT_EQ(httpDate(time_point_cast<system_clock::duration>(when)), "Mon, 02 Jan 2006 15:04:05 GMT");
}

}  // namespace
}  // namespace vortlin::admin
