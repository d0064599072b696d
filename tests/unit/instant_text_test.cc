#include "runtime/instant_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_dir.h"

namespace vortlin {
namespace {

using namespace std::chrono;

constexpr sys_days kDay = sys_days{year{2024} / 3 / 5};

TEST(FormatInstant, WritesFractionWithoutTrailingZerosAndTheZoneOffset) {
  struct Case {
    const char* zone;
    system_clock::time_point at;
    const char* want;
  };
  const Case cases[] = {
      {"UTC", kDay + 7h + 8min + 9s + 123456789ns, "2024-03-05T07:08:09.123456789Z"},
      {"UTC", kDay + 7h + 8min + 9s + 120ms, "2024-03-05T07:08:09.12Z"},
      {"UTC", kDay + 7h + 8min + 9s, "2024-03-05T07:08:09Z"},
      {"<-03>3", kDay + 7h + 8min + 9s + 500ms, "2024-03-05T04:08:09.5-03:00"},
      {"<+0530>-5:30", kDay + 20h + 1us, "2024-03-06T01:30:00.000001+05:30"},
  };
  for (const Case& c : cases) {
    testing::ScopedZone zone(c.zone);
    EXPECT_EQ(formatInstant(c.at), c.want) << c.zone;
  }
}

}  // namespace
}  // namespace vortlin
