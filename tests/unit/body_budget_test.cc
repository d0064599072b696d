#include "link/body_budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vortlin {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Bodies up to 1 MiB may fill the whole budget; larger ones stop a sixteenth
// short of it, so a flood of large bodies leaves room for small ones.
TEST(BodyBudget, LargeBodiesLeaveTheLastSixteenthToSmallOnes) {
  struct Case {
    const char* name;
    std::size_t held;  // by others already
    std::size_t body;
    bool fits;
  } cases[] = {
      {"large body into an empty budget", 0, 15 * kMiB, true},
      {"large body up to the large bodies' share", 10 * kMiB, 5 * kMiB, true},
      {"large body one byte beyond that share", 10 * kMiB, 5 * kMiB + 1, false},
      {"small body into the last sixteenth", 15 * kMiB, kMiB, true},
      {"small body up to the whole budget", 15 * kMiB + kMiB / 2, kMiB / 2, true},
      {"small body one byte beyond the budget", 15 * kMiB + kMiB / 2, kMiB / 2 + 1, false},
      {"any body when the budget is full", 16 * kMiB, 1, false},
  };
  for (const auto& c : cases) {
    BodyBudget budget(16 * kMiB);
    // Held by small bodies, which may fill all of it.
    std::vector<BodyBudget::Reservation> others;
    for (std::size_t held = 0; held < c.held; held += kMiB / 2) {
      others.emplace_back(budget);
      ASSERT_TRUE(others.back().resize(std::min(kMiB / 2, c.held - held))) << c.name;
    }
    BodyBudget::Reservation body(budget);
    EXPECT_EQ(body.resize(c.body), c.fits) << c.name;
    EXPECT_EQ(budget.inFlight(), c.held + (c.fits ? c.body : 0)) << c.name;
  }
}

TEST(BodyBudget, AReservationGrowsShrinksAndGivesItsBytesBackOnce) {
  BodyBudget budget(16 * kMiB);
  {
    BodyBudget::Reservation r(budget);
    ASSERT_TRUE(r.resize(kMiB / 2));
    // A body that grows past 1 MiB is a large body from then on.
    ASSERT_TRUE(r.resize(14 * kMiB));
    EXPECT_FALSE(r.resize(16 * kMiB));
    EXPECT_EQ(r.bytes(), 14 * kMiB);  // a failed growth keeps what it held
    ASSERT_TRUE(r.resize(3 * kMiB));
    EXPECT_EQ(budget.inFlight(), 3 * kMiB);

    BodyBudget::Reservation moved(std::move(r));
    EXPECT_EQ(moved.bytes(), 3 * kMiB);
    BodyBudget::Reservation other(budget);
    ASSERT_TRUE(other.resize(kMiB));
    other = std::move(moved);  // gives back its own, takes over the other's
    EXPECT_EQ(budget.inFlight(), 3 * kMiB);
  }
  EXPECT_EQ(budget.inFlight(), 0u);
}

TEST(BodyBudget, RefusalsAreCountedAndNameTheBudget) {
  BodyBudget budget(BodyBudget::kProcessLimit);
  EXPECT_EQ(budget.refuse(), "agent busy: bodies in flight exceed 256 MiB");
  EXPECT_EQ(budget.refuse(), "agent busy: bodies in flight exceed 256 MiB");
  EXPECT_EQ(budget.refusals(), 2u);
  EXPECT_EQ(BodyBudget(1000).refuse(), "agent busy: bodies in flight exceed 1000 bytes");
}

// Many threads taking and giving back at once never let the count pass the
// budget nor lose a byte.
TEST(BodyBudget, ConcurrentReservationsNeverPassTheBudget) {
  BodyBudget budget(16 * kMiB);
  std::vector<std::thread> threads;
  std::atomic<bool> passed{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        BodyBudget::Reservation r(budget);
        if (r.resize(kMiB / 2 + static_cast<std::size_t>(i % 7) * kMiB / 3)) {
          if (budget.inFlight() > budget.limit()) passed = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(passed);
  EXPECT_EQ(budget.inFlight(), 0u);
}

}  // namespace
}  // namespace vortlin
