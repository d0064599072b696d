// The request activity ring, the failed-relay log lines and the per-tunnel
// counters behind the activity API and the metrics.
#include "runtime/traffic.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/writer.h"

namespace vortlin {
namespace {

using namespace std::chrono_literals;

RelayRecord relayed(std::string id, int status, std::string error = "") {
  RelayRecord r;
  r.started = std::chrono::system_clock::now();
  r.requestID = std::move(id);
  r.method = "GET";
  r.path = "/p";
  // An error wins over the status passed in, which becomes 0. This must run before the next line,
  // because moving the error away would leave nothing dependable to test.
  r.status = error.empty() ? status : 0;
  r.error = std::move(error);
  return r;
}

// Reduces entries to their request ids in the order given, so the checks compare order and
// selection at once.
std::vector<std::string> idsOf(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(e.relay.requestID);
  return ids;
}

TEST(RequestActivity, KeepsTheNewestFirstUpToItsBoundAndFiltersByTunnel) {
  // Four slots; odd numbers go to tunnel "a" and even ones to "b". After eleven records only r8 to
  // r11 remain, so filtering by "a" gives r11 and r9, and the records already pushed out do not
  // come back through the filter.
  RequestActivity ring(4);
  EXPECT_TRUE(ring.newestFirst().empty());
  for (int i = 1; i <= 3; ++i) ring.record({i % 2 ? "a" : "b", relayed("r" + std::to_string(i), 200)});
  // With three of the four slots used, only the filled ones are returned.
  EXPECT_EQ(idsOf(ring.newestFirst()), (std::vector<std::string>{"r3", "r2", "r1"}));
  // Past the bound the oldest go, several times round the ring.
  for (int i = 4; i <= 11; ++i) ring.record({i % 2 ? "a" : "b", relayed("r" + std::to_string(i), 200)});
  EXPECT_EQ(idsOf(ring.newestFirst()), (std::vector<std::string>{"r11", "r10", "r9", "r8"}));
  EXPECT_EQ(idsOf(ring.newestFirst("a")), (std::vector<std::string>{"r11", "r9"}));
  EXPECT_EQ(idsOf(ring.newestFirst("b")), (std::vector<std::string>{"r10", "r8"}));
  EXPECT_TRUE(ring.newestFirst("c").empty());
}

TEST(RequestActivity, CutsLongTextsAtCharacterBoundaries) {
  // The UTF-8 bytes of the ellipsis character. It is added after the cut and not counted in the
  // limit, so "abcd" cut at 3 becomes six bytes.
  const std::string ellipsis = "\xE2\x80\xA6";
  // A text of exactly the limit is left alone, without an ellipsis.
  EXPECT_EQ(cutText("abc", 3), "abc");
  EXPECT_EQ(cutText("abcd", 3), "abc" + ellipsis);
  // "é" is two bytes: a cut inside it keeps the whole character out.
  EXPECT_EQ(cutText("ab\xC3\xA9z", 3), "ab" + ellipsis);
  // Here "é" ends exactly at the fourth byte, so it is kept and only "z" goes.
  EXPECT_EQ(cutText("ab\xC3\xA9z", 4), "ab\xC3\xA9" + ellipsis);

  struct Case {
    std::string path;
    std::string want;
  };
  const std::string longPath = "/" + std::string(kActivityPathBytes + 50, 'p');
  const std::string longQuery = std::string(kActivityQueryBytes + 500, 'q');
  // Path and query each have their own limit and are cut separately, with the "?" kept between
  // them and counted in neither. A short query therefore survives behind a path that is cut.
  const Case cases[] = {
      {"/short?x=1", "/short?x=1"},
      {"/a?" + longQuery, "/a?" + std::string(kActivityQueryBytes, 'q') + ellipsis},
      {longPath, longPath.substr(0, kActivityPathBytes) + ellipsis},
      {longPath + "?k=v", longPath.substr(0, kActivityPathBytes) + ellipsis + "?k=v"},
      {longPath + "?" + longQuery,
       longPath.substr(0, kActivityPathBytes) + ellipsis + "?" + std::string(kActivityQueryBytes, 'q') + ellipsis},
  };
  for (const Case& c : cases) {
    RelayRecord r = relayed("id", 200);
    r.path = c.path;
    cutForActivity(r);
    EXPECT_EQ(r.path, c.want) << c.path;
  }
  // Error, request id and method are cut as well, the last two sharing one limit.
  RelayRecord r = relayed(std::string(500, 'i'), 0, std::string(5000, 'e'));
  r.method = std::string(300, 'M');
  cutForActivity(r);
  EXPECT_EQ(r.error, std::string(kActivityErrorBytes, 'e') + ellipsis);
  EXPECT_EQ(r.requestID, std::string(kActivityShortBytes, 'i') + ellipsis);
  EXPECT_EQ(r.method, std::string(kActivityShortBytes, 'M') + ellipsis);
}

TEST(RequestActivity, EntryJSONHasTheStatusOrTheErrorNeverBoth) {
  auto write = [](const ActivityEntry& e) {
    std::string out;
    json::Writer w(out);
    writeActivityEntry(w, e);
    return out;
  };
  RelayRecord ok = relayed("r1", 204);
  ok.method.clear();  // relayed as GET
  // 1,500 microseconds, written below as 1,500,000 nanoseconds.
  ok.duration = 1500us;
  ok.requestBytes = 3;
  ok.responseBytes = 7;
  const std::string a = write({"shop", ok});
  // The fragment is matched as one piece, so it fixes the order of the keys and that the object
  // closes right after too_large. It also shows the cleared method written as GET.
  EXPECT_NE(a.find(R"("subdomain":"shop","request_id":"r1","method":"GET","path":"/p","status":204,)"
                   R"("duration_ns":1500000,"request_bytes":3,"response_bytes":7,"too_large":false})"),
            std::string::npos)
      << a;
  EXPECT_EQ(a.find("\"error\""), std::string::npos);
  const std::string b = write({"shop", relayed("r2", 0, "connection refused")});
  EXPECT_NE(b.find(R"("error":"connection refused")"), std::string::npos) << b;
  EXPECT_EQ(b.find("\"status\""), std::string::npos);
}

TEST(FailedRelayLog, LimitsLinesPerTunnelPerMinuteAndCountsTheRest) {
  std::vector<std::string> lines;
  // At most two lines per tunnel and minute. The test passes in each moment itself, so minutes go
  // by without waiting.
  FailedRelayLog log(2, [&](std::string_view l) { lines.emplace_back(l); });
  const auto t0 = FailedRelayLog::Clock::time_point{} + 1h;
  RelayRecord r = relayed("req-1", 0, "Get \"http://127.0.0.1:1/p\": connection refused");
  r.method = "POST";
  r.path = "/p?q=1";
  // Five failures at seconds 0 to 4: the first two are written and the other three only counted.
  for (int i = 0; i < 5; ++i) log.failed("shop", r, t0 + std::chrono::seconds(i));
  log.failed("blog", r, t0 + 5s);
  // Two lines for shop and one for blog, whose allowance is its own and is not used up by shop's
  // failures.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[shop] request req-1 POST /p?q=1 failed: Get \"http://127.0.0.1:1/p\": connection refused");
  EXPECT_EQ(lines[2].rfind("[blog] request req-1", 0), 0u) << lines[2];

  // Before the minute is over nothing more is written.
  log.flush(t0 + 59s);
  EXPECT_EQ(lines.size(), 3u);
  // Once it is over, one line counts the three left out of shop's minute;
  // blog had nothing left out.
  log.flush(t0 + 61s);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[shop] 3 more failed requests in the last minute were not logged");
  // The count was cleared when it was written, so a later flush does not repeat it.
  log.flush(t0 + 200s);
  EXPECT_EQ(lines.size(), 4u);

  // A new minute logs again; a failure after it ends also writes the count.
  for (int i = 0; i < 4; ++i) log.failed("shop", r, t0 + 300s);
  // Of the four failures at 300 s two were written and two counted. This one falls in the next
  // minute, so the count for the old minute is written first and then its own line: 4 + 2 + 1 + 1
  // = 8.
  log.failed("shop", r, t0 + 361s);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[6], "[shop] 2 more failed requests in the last minute were not logged");
  EXPECT_EQ(lines[7].rfind("[shop] request req-1 POST", 0), 0u);

  // An answer cut at the body cap counts as a failure too.
  RelayRecord big = relayed("req-2", 200);
  big.responseTooLarge = true;
  // The cut answer is a failure despite its status 200, whereas a 503 passed on whole is not: what
  // counts is whether the relay worked, not what the local service answered.
  EXPECT_TRUE(FailedRelayLog::isFailure(big));
  EXPECT_FALSE(FailedRelayLog::isFailure(relayed("req-3", 503)));
  // The record carries no error text, so the reason is made from the size limit. A tunnel not seen
  // before starts its own minute, so the earlier time does no harm.
  log.failed("cdn", big, t0);
  EXPECT_EQ(lines.back(), "[cdn] request req-2 GET /p failed: answer larger than 10485760 bytes, cut");
}

TEST(Traffic, ObserversCountExactlyWhatTheyAreTold) {
  std::vector<std::string> lines;
  auto traffic =
      Traffic::create({.activityCapacity = 3, .failedLinesPerMinute = 10, .logSink = [&](std::string_view l) {
                         lines.emplace_back(l);
                       }});
  // Observers for the same name add to the same figures, so counts carry on when a tunnel is run
  // again; the expected totals for shop include what "again" reports.
  auto shop = traffic->observerFor("shop");
  auto again = traffic->observerFor("shop");  // a later run of the same tunnel
  auto blog = traffic->observerFor("blog");

  shop->dialing();
  again->dialing();
  again->registrationRefused();
  shop->connectionOpened();
  blog->connectionOpened();
  // Open connections are summed over the tunnels: one from shop and one from blog.
  EXPECT_EQ(traffic->openConnections(), 2);
  blog->connectionClosed();
  EXPECT_EQ(traffic->openConnections(), 1);

  const struct {
    std::shared_ptr<TunnelObserver> observer;
    int status;
    std::string error;
    std::chrono::nanoseconds duration;
  } requests[] = {
      {shop, 200, "", 2ms}, {shop, 201, "", 30ms}, {again, 404, "", 0ns}, {shop, 0, "connection refused", 3s},
      {blog, 302, "", 70s}, {blog, 999, "", 1ms},
  };
  for (const auto& q : requests) {
    RelayRecord r = relayed("x", q.status, q.error);
    r.duration = q.duration;
    r.requestBytes = 10;
    r.responseBytes = 100;
    q.observer->relayed(std::move(r));
  }
  const auto figures = traffic->figures();
  ASSERT_EQ(figures.size(), 2u);
  const TunnelFigures& s = figures.at("shop");
  EXPECT_EQ(s.connectionAttempts, 2u);
  EXPECT_EQ(s.registrationRefusals, 1u);
  // The slot is the first digit of the status minus one: 200 and 201 land in slot 1 and 404 in
  // slot 3. The failed request has no status and appears only in relayErrors.
  EXPECT_EQ(s.relayedByClass, (std::array<std::uint64_t, 5>{0, 2, 0, 1, 0}));
  EXPECT_EQ(s.relayErrors, 1u);
  // Four requests of 10 bytes each; the failed one counts here too, as it does in the response
  // bytes and the durations.
  EXPECT_EQ(s.requestBodyBytes, 40u);
  EXPECT_EQ(s.responseBodyBytes, 400u);
  // 2 ms and 0 in the first bucket, 30 ms in the second, 3 s in the fifth.
  EXPECT_EQ(s.durationBuckets, (std::array<std::uint64_t, 8>{2, 1, 0, 0, 1, 0, 0, 0}));
  EXPECT_DOUBLE_EQ(s.durationSumSeconds, 3.032);
  const TunnelFigures& b = figures.at("blog");
  EXPECT_EQ(b.relayedByClass, (std::array<std::uint64_t, 5>{0, 0, 1, 0, 0}));
  // 999 lies outside the five classes from 1xx to 5xx, so it is counted apart.
  EXPECT_EQ(b.relayedOther, 1u);
  // The 70 s request; the last bucket takes whatever exceeds the largest bound.
  EXPECT_EQ(b.durationBuckets.back(), 1u);  // beyond the largest bound

  // The ring holds the newest three; only the failure was logged.
  EXPECT_EQ(traffic->activity().size(), 3u);
  // Six requests went through a ring of three, so what remains is shop's failure and blog's two.
  EXPECT_EQ(traffic->activity("blog").size(), 2u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[shop] request x GET /p failed: connection refused");
}

}  // namespace
}  // namespace vortlin
