// Waiting without a thread: connections on socket pairs, and pauses.
#include "link/parking.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::kPatience;

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0); }
  ~SocketPair() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  int parkedEnd() const { return fds[0]; }
  int peer() const { return fds[1]; }
  std::array<int, 2> fds{-1, -1};
};

// Each parked socket is handed back once, when it has something to read or
// was shut down, on the parking thread; the others stay parked.
TEST(Parking, HandsBackEachConnectionOnceWhenItHasSomethingToRead) {
  Parking* parking = Parking::shared();
  ASSERT_NE(parking, nullptr);
  ASSERT_EQ(Parking::shared(), parking);
  std::array<SocketPair, 3> pairs;
  std::mutex mu;
  std::multiset<int> handedBack;  // guarded by mu
  std::atomic<bool> onParkingThread{true};
  const auto self = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    parking->parkConnection(pairs[i].parkedEnd(), [&, i] {
      if (std::this_thread::get_id() == self) onParkingThread = false;
      std::lock_guard lock(mu);
      handedBack.insert(i);
    });
  }
  EXPECT_EQ(parking->connections(), 3u);

  ASSERT_EQ(::write(pairs[1].peer(), "x", 1), 1);
  ASSERT_TRUE(eventually([&] { return parking->connections() == 2; }));
  ASSERT_EQ(::shutdown(pairs[2].parkedEnd(), SHUT_RDWR), 0);  // what a stop does to a connection
  ASSERT_TRUE(eventually([&] { return parking->connections() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handedBack, (std::multiset<int>{1, 2}));
  }
  EXPECT_TRUE(onParkingThread);

  // A socket parked while the thread waits is watched at once: this one
  // still holds its unread byte.
  parking->parkConnection(pairs[1].parkedEnd(), [&] {
    std::lock_guard lock(mu);
    handedBack.insert(10);
  });
  ASSERT_TRUE(eventually([&] { return parking->connections() == 1; }));
  ASSERT_EQ(::write(pairs[0].peer(), "y", 1), 1);
  ASSERT_TRUE(eventually([&] { return parking->connections() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(handedBack, (std::multiset<int>{0, 1, 2, 10}));
}

// Each pause ends once, when due or at once on its stop, in the order they
// come due, whatever the order they were parked in.
TEST(Parking, EndsEachPauseWhenDueOrAtOnceWhenStopped) {
  Parking* parking = Parking::shared();
  ASSERT_NE(parking, nullptr);
  using Clock = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> ended;  // guarded by mu: which, and whether stopped
  auto record = [&](std::string which) {
    return [&, which](bool stopped) {
      std::lock_guard lock(mu);
      ended.emplace_back(which, stopped);
    };
  };
  std::stop_source neverStopped;
  std::stop_source stopped;
  const auto start = Clock::now();
  parking->parkUntil(start + 300ms, neverStopped.get_token(), record("later"));
  parking->parkUntil(start + 100ms, neverStopped.get_token(), record("sooner"));
  parking->parkUntil(start + 1h, stopped.get_token(), record("stopped"));
  EXPECT_EQ(parking->pauses(), 3u);
  ASSERT_TRUE(eventually([&] { return parking->pauses() == 1; }));
  EXPECT_GE(Clock::now() - start, 300ms);
  stopped.request_stop();
  ASSERT_TRUE(eventually([&] { return parking->pauses() == 0; }));
  EXPECT_LT(Clock::now() - start, kPatience);
  // Already stopped: ends at once.
  parking->parkUntil(Clock::now() + 1h, stopped.get_token(), record("already stopped"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return ended.size() == 4;
  }));
  EXPECT_EQ(parking->pauses(), 0u);
  std::lock_guard lock(mu);
  const std::vector<std::pair<std::string, bool>> expected = {
      {"sooner", false}, {"later", false}, {"stopped", true}, {"already stopped", true}};
  EXPECT_EQ(ended, expected);
}

}  // namespace
}  // namespace vortlin
