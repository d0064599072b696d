// The parking of idle connections, on socket pairs.
#include "link/connection_parking.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.h"

namespace vortlin {
namespace {

using testing::eventually;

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
TEST(ConnectionParking, HandsBackEachSocketOnceWhenItHasSomethingToRead) {
  ConnectionParking* parking = ConnectionParking::shared();
  ASSERT_NE(parking, nullptr);
  ASSERT_EQ(ConnectionParking::shared(), parking);
  std::array<SocketPair, 3> pairs;
  std::mutex mu;
  std::multiset<int> handedBack;  // guarded by mu
  std::atomic<bool> onParkingThread{true};
  const auto self = std::this_thread::get_id();
  for (int i = 0; i < 3; ++i) {
    parking->park(pairs[i].parkedEnd(), [&, i] {
      if (std::this_thread::get_id() == self) onParkingThread = false;
      std::lock_guard lock(mu);
      handedBack.insert(i);
    });
  }
  EXPECT_EQ(parking->parked(), 3u);

  ASSERT_EQ(::write(pairs[1].peer(), "x", 1), 1);
  ASSERT_TRUE(eventually([&] { return parking->parked() == 2; }));
  ASSERT_EQ(::shutdown(pairs[2].parkedEnd(), SHUT_RDWR), 0);  // what a stop does to a connection
  ASSERT_TRUE(eventually([&] { return parking->parked() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(handedBack, (std::multiset<int>{1, 2}));
  }
  EXPECT_TRUE(onParkingThread);

  // A socket parked while the thread waits is watched at once: this one
  // still holds its unread byte.
  parking->park(pairs[1].parkedEnd(), [&] {
    std::lock_guard lock(mu);
    handedBack.insert(10);
  });
  ASSERT_TRUE(eventually([&] { return parking->parked() == 1; }));
  ASSERT_EQ(::write(pairs[0].peer(), "y", 1), 1);
  ASSERT_TRUE(eventually([&] { return parking->parked() == 0; }));
  std::lock_guard lock(mu);
  EXPECT_EQ(handedBack, (std::multiset<int>{0, 1, 2, 10}));
}

}  // namespace
}  // namespace vortlin
