/*
 * Checks how an admin session is opened, recognised and closed. A session comes from redeeming a
 * one-time code or from a direct call, and is then known by an id and a secret that must be given
 * together. Sessions read the time from a function the test supplies, so expiry is reached by
 * moving a variable instead of waiting. Limits on lifetime and number come next, and the last
 * tests cover the helpers that compare and generate secrets.
 */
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
  // Starts well after the clock's epoch, so a default time point lies far in the past, beyond the
  // longest session lifetime of 12 hours.
  AdminSessions::Clock::time_point now = AdminSessions::Clock::time_point{} + 1000h;
  // Must stay below now: members are initialised in order of declaration, and the clock function
  // handed to the sessions reads now.
  AdminSessions sessions;

  // The clock function keeps this pointer, so a copied or moved object would go on reading the
  // time of the one it came from. The tests therefore build it in place.
  explicit ClockedSessions(std::chrono::seconds lifetime = AdminSessions::kMaxSessionLifetime)
      : sessions(AdminSessions::Options{lifetime, [this] { return now; }}) {}

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. On failure the
  // caller gets an empty code, which redeems nothing.
  std::string code() {
    auto c = sessions.issueCode();
    EXPECT_TRUE(c.has_value());
    return c.value_or("");
  }
};

TEST(AdminSessions, ALoginCodeOpensOneSessionOnlyOnce) {
  ClockedSessions s;
  const std::string code = s.code();
  const auto session = s.sessions.redeemCode(code);
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(s.sessions.isOpen(session->id, session->secret));
  EXPECT_FALSE(s.sessions.redeemCode(code).has_value()) << "a code is good for one exchange";
  // The refused second exchange must not close the session that the first one opened.
  EXPECT_TRUE(s.sessions.isOpen(session->id, session->secret));
}

TEST(AdminSessions, ACodeRedeemedFromManyThreadsAtOnceOpensOneSession) {
  AdminSessions sessions;
  for (int round = 0; round < 20; ++round) {
    const auto code = sessions.issueCode();
    ASSERT_TRUE(code.has_value());
    // Eight threads compete for one code in each round. Several could add to the counter at once
    // if the exchange let more than one through, hence the atomic.
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The threads hold references to this round's code and counter, so they must be joined
      // before the round ends.
      threads.emplace_back([&] {
        if (const auto s = sessions.redeemCode(*code); s && sessions.isOpen(s->id, s->secret)) ++opened;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 1) << "round " << round;
  }
}

TEST(AdminSessions, ALoginCodeIsGoodFor60Seconds) {
  ClockedSessions s;
  // Two codes of the same age are needed, since redeeming uses one up. The first works at 59
  // seconds and the second is refused at exactly 60, so the limit itself is already too late.
  const std::string early = s.code();
  const std::string late = s.code();
  s.now += 59s;
  EXPECT_TRUE(s.sessions.redeemCode(early).has_value());
  s.now += 1s;
  EXPECT_FALSE(s.sessions.redeemCode(late).has_value());
}

TEST(AdminSessions, OnlyTheExactCodeOrIdAndSecretCount) {
  ClockedSessions s;
  const std::string code = s.code();
  std::string changed = code;
  // Picks a digit that is sure to differ, so the wrong code keeps the right length and alphabet.
  changed.back() = changed.back() == '0' ? '1' : '0';
  for (const std::string& wrong : {std::string(), code.substr(0, 63), code + "0", changed}) {
    EXPECT_FALSE(s.sessions.redeemCode(wrong).has_value()) << wrong;
  }
  // The real code still works here, which shows that failed guesses do not use it up.
  const auto session = s.sessions.redeemCode(code);
  ASSERT_TRUE(session.has_value());
  const auto another = s.sessions.openSession();
  ASSERT_TRUE(another.has_value());
  std::string otherId = session->id;
  otherId.front() = otherId.front() == 'a' ? 'b' : 'a';
  std::string otherSecret = session->secret;
  otherSecret.back() = otherSecret.back() == 'a' ? 'b' : 'a';
  // Apart from the first, each case spoils or swaps one half of the pair. Two valid halves from
  // different sessions must fail as well, so a secret counts only for its own id.
  struct Case {
    std::string id;
    std::string secret;
    bool open;
    const char* what;
  } cases[] = {
      {session->id, session->secret, true, "the id with its secret"},
      {session->id, "", false, "the id alone, as a cookie replayed from elsewhere"},
      {session->id, otherSecret, false, "a wrong secret"},
      {session->id, session->secret.substr(1), false, "a shortened secret"},
      {session->id, session->id, false, "the id as its own secret"},
      {session->id, another->secret, false, "the secret of another session"},
      {another->id, session->secret, false, "another session's id with this secret"},
      {otherId, session->secret, false, "a wrong id"},
      {"", session->secret, false, "the secret alone"},
      {code, session->secret, false, "a used code is no session"},
  };
  for (const Case& c : cases) EXPECT_EQ(s.sessions.isOpen(c.id, c.secret), c.open) << c.what;
  EXPECT_TRUE(s.sessions.isOpen(another->id, another->secret));
}

TEST(AdminSessions, ASessionLastsItsLifetimeAtMost12Hours) {
  // The asked lifetime is held between one second and 12 hours: 24h becomes 12h, while 0s and -3s
  // become 1s.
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
    // For a 5 second lifetime the sessions are open at 4 seconds and closed at 5. With 1 second
    // the first step moves nothing, so they are checked at the moment of opening.
    s.now += c.lasts - 1s;
    EXPECT_TRUE(s.sessions.isOpen(byCode->id, byCode->secret));
    EXPECT_TRUE(s.sessions.isOpen(byKey->id, byKey->secret));
    s.now += 1s;
    EXPECT_FALSE(s.sessions.isOpen(byCode->id, byCode->secret));
    EXPECT_FALSE(s.sessions.isOpen(byKey->id, byKey->secret));
    EXPECT_FALSE(s.sessions.end(byKey->id, byKey->secret)) << "an expired session is no longer open";
  }
}

TEST(AdminSessions, OnlyTheIdWithItsSecretEndsASessionAndTheOthersStay) {
  ClockedSessions s;
  const auto a = s.sessions.openSession();
  const auto b = s.sessions.openSession();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_FALSE(s.sessions.end(a->id, "")) << "a replayed cookie cannot end it";
  EXPECT_FALSE(s.sessions.end(a->id, b->secret));
  EXPECT_FALSE(s.sessions.end("not a session", a->secret));
  // Three refused attempts came before this. The session must still be open, or the successful end
  // below would prove nothing.
  EXPECT_TRUE(s.sessions.isOpen(a->id, a->secret));
  EXPECT_TRUE(s.sessions.end(a->id, a->secret));
  EXPECT_FALSE(s.sessions.end(a->id, a->secret)) << "it ends once";
  EXPECT_FALSE(s.sessions.isOpen(a->id, a->secret));
  EXPECT_TRUE(s.sessions.isOpen(b->id, b->secret));
}

TEST(AdminSessions, CodesAndSessionsAreBoundedOldestFirst) {
  ClockedSessions s;
  std::vector<std::string> codes;
  // The loop runs to kMaxCodes inclusive, one code over the limit, which pushes out the first. The
  // clock stands still, so the order of issue alone decides which is oldest.
  for (std::size_t i = 0; i <= AdminSessions::kMaxCodes; ++i) codes.push_back(s.code());
  EXPECT_FALSE(s.sessions.redeemCode(codes.front()).has_value());
  const auto first = s.sessions.redeemCode(codes.back());
  ASSERT_TRUE(first.has_value());

  std::vector<AdminSessions::Session> opened;
  // The redeemed session already fills one place, so kMaxSessions more push out exactly that one.
  // The next opening then drops the first of this batch.
  for (std::size_t i = 0; i < AdminSessions::kMaxSessions; ++i) opened.push_back(*s.sessions.openSession());
  EXPECT_FALSE(s.sessions.isOpen(first->id, first->secret));
  EXPECT_TRUE(s.sessions.isOpen(opened.front().id, opened.front().secret));
  opened.push_back(*s.sessions.openSession());
  EXPECT_FALSE(s.sessions.isOpen(opened.front().id, opened.front().secret));
  EXPECT_TRUE(s.sessions.isOpen(opened.back().id, opened.back().secret));
}

TEST(AdminSessions, CodesIdsAndSecretsAre32RandomBytesEach) {
  ClockedSessions s;
  // Codes, ids and secrets share one set, so a value repeated across kinds is caught too: 20
  // rounds give 60 distinct strings.
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string code = s.code();
    const auto session = s.sessions.openSession();
    ASSERT_TRUE(session.has_value());
    for (const std::string& secret : {code, session->id, session->secret}) {
      EXPECT_TRUE(isAdminKey(secret)) << secret;  // 64 hexadecimal digits
      EXPECT_TRUE(seen.insert(secret).second) << "repeated: " << secret;
    }
  }
}

TEST(Secrets, AreEqualOnlyWhenEveryByteAndTheLengthAgree) {
  const std::string secret = "3f9a";
  EXPECT_TRUE(secretsEqual("3f9a", secret));
  // Differs at the last byte, at the first, by a missing byte, by an extra one, by everything, and
  // by letter case alone.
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
  // The argument counts bytes, each written as two digits, so 3 gives 6 characters. A failure
  // becomes an empty string and fails the size check.
  EXPECT_EQ(randomHex(3).value_or("").size(), 6u);
}

}  // namespace
}  // namespace vortlin::admin
