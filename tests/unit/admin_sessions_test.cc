#include "admin/admin_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "admin/admin_key.h"
#include "admin/secrets.h"

namespace vortlin::admin {
namespace {

using namespace std::chrono_literals;

// Sessions on a clock the test moves.
struct ClockedSessions {
  AdminSessions::Clock::time_point now = AdminSessions::Clock::time_point{} + 1000h;
  AdminSessions sessions;

  explicit ClockedSessions(std::chrono::seconds lifetime = AdminSessions::kMaxSessionLifetime)
      : sessions(AdminSessions::Options{lifetime, [this] { return now; }}) {}

  std::string code() {
    auto c = sessions.issueCode();
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
  }
};

TEST(AdminSessions, ALoginCodeOpensOneSessionOnlyOnce) {
  ClockedSessions s;
  const std::string code = s.code();
  const auto id = s.sessions.redeemCode(code);
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(s.sessions.isOpen(*id));
  EXPECT_FALSE(s.sessions.redeemCode(code).has_value()) << "a code is good for one exchange";
  EXPECT_TRUE(s.sessions.isOpen(*id));
}

TEST(AdminSessions, ACodeRedeemedFromManyThreadsAtOnceOpensOneSession) {
  AdminSessions sessions;
  for (int round = 0; round < 20; ++round) {
    const auto code = sessions.issueCode();
    ASSERT_TRUE(code.has_value());
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (const auto id = sessions.redeemCode(*code); id && sessions.isOpen(*id)) ++opened;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1) << "round " << round;
  }
}

TEST(AdminSessions, ALoginCodeIsGoodFor60Seconds) {
  ClockedSessions s;
  const std::string early = s.code();
  const std::string late = s.code();
  s.now += 59s;
  EXPECT_TRUE(s.sessions.redeemCode(early).has_value());
  s.now += 1s;
  EXPECT_FALSE(s.sessions.redeemCode(late).has_value());
}

TEST(AdminSessions, OnlyTheExactCodeOrIdCounts) {
  ClockedSessions s;
  const std::string code = s.code();
  std::string changed = code;
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string(), code.substr(0, 63), code + "0", changed}) {
    EXPECT_FALSE(s.sessions.redeemCode(wrong).has_value()) << wrong;
  }
  const auto id = s.sessions.redeemCode(code);
  ASSERT_TRUE(id.has_value());
  std::string other = *id;
  other.front() = other.front() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(s.sessions.isOpen(other));
  EXPECT_FALSE(s.sessions.isOpen(""));
  EXPECT_FALSE(s.sessions.isOpen(code)) << "a used code is no session";
}

TEST(AdminSessions, ASessionLastsItsLifetimeAtMost12Hours) {
  struct Case {
    std::chrono::seconds asked;
    std::chrono::seconds lasts;
  } cases[] = {{12h, 12h}, {24h, 12h}, {5s, 5s}, {0s, 1s}, {-3s, 1s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked.count());
    ClockedSessions s(c.asked);
    EXPECT_EQ(s.sessions.sessionLifetime(), c.lasts);
    const auto byCode = s.sessions.redeemCode(s.code());
    const auto byKey = s.sessions.openSession();
    ASSERT_TRUE(byCode && byKey.has_value());
    s.now += c.lasts - 1s;
    EXPECT_TRUE(s.sessions.isOpen(*byCode));
    EXPECT_TRUE(s.sessions.isOpen(*byKey));
    s.now += 1s;
    EXPECT_FALSE(s.sessions.isOpen(*byCode));
    EXPECT_FALSE(s.sessions.isOpen(*byKey));
  }
}

TEST(AdminSessions, EndingASessionLeavesTheOthers) {
  ClockedSessions s;
  const auto a = s.sessions.openSession();
  const auto b = s.sessions.openSession();
  ASSERT_TRUE(a.has_value() && b.has_value());
  s.sessions.end(*a);
  s.sessions.end("not a session");
  EXPECT_FALSE(s.sessions.isOpen(*a));
  EXPECT_TRUE(s.sessions.isOpen(*b));
}

TEST(AdminSessions, CodesAndSessionsAreBoundedOldestFirst) {
  ClockedSessions s;
  std::vector<std::string> codes;
  for (std::size_t i = 0; i <= AdminSessions::kMaxCodes; ++i) codes.push_back(s.code());
  EXPECT_FALSE(s.sessions.redeemCode(codes.front()).has_value());
  const auto first = s.sessions.redeemCode(codes.back());
  ASSERT_TRUE(first.has_value());

  std::vector<std::string> ids;
  for (std::size_t i = 0; i < AdminSessions::kMaxSessions; ++i) ids.push_back(*s.sessions.openSession());
  EXPECT_FALSE(s.sessions.isOpen(*first));
  EXPECT_TRUE(s.sessions.isOpen(ids.front()));
  ids.push_back(*s.sessions.openSession());
  EXPECT_FALSE(s.sessions.isOpen(ids.front()));
  EXPECT_TRUE(s.sessions.isOpen(ids.back()));
}

TEST(AdminSessions, CodesAndIdsAre32RandomBytesEach) {
  ClockedSessions s;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string code = s.code();
    const auto id = s.sessions.openSession();
    ASSERT_TRUE(id.has_value());
    for (const std::string& secret : {code, *id}) {
      EXPECT_TRUE(isAdminKey(secret)) << secret;  // 64 hexadecimal digits
      EXPECT_TRUE(seen.insert(secret).second) << "repeated: " << secret;
    }
  }
}

TEST(Secrets, AreEqualOnlyWhenEveryByteAndTheLengthAgree) {
  const std::string secret = "3f9a";
  EXPECT_TRUE(secretsEqual("3f9a", secret));
  for (const char* other : {"3f9b", "4f9a", "3f9", "3f9a0", "", "3F9A"}) {
    EXPECT_FALSE(secretsEqual(other, secret)) << other;
  }
  EXPECT_FALSE(secretsEqual("", "")) << "an empty secret admits nobody";
}

TEST(Secrets, RandomHexHasTheAskedLengthAndRepeatsNothing) {
  const auto a = randomHex(32);
  const auto b = randomHex(32);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(isAdminKey(*a) && isAdminKey(*b));
  EXPECT_NE(*a, *b);
  EXPECT_EQ(randomHex(3).value_or("").size(), 6u);
}

}  // namespace
}  // namespace vortlin::admin
