#include "admin/request_guard.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

TEST(AdminRequestGuard, AcceptsOnlyHostsThatCannotBeRebound) {
  struct Case {
    const char* host;
    const char* listenHost;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:7075", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"10.1.2.3:7075", "127.0.0.1", true},  // any IP literal
      {"[::1]:7075", "127.0.0.1", true},
      {"[::1]", "", true},
      {"localhost:7075", "127.0.0.1", true},
      {"LocalHost:7075", "127.0.0.1", true},
      {"agent.lan:7075", "agent.lan", true},  // the listen address's own name
      {"AGENT.lan", "agent.lan", true},
      {"evil.example:7075", "127.0.0.1", false},
      {"evil.example:7075", "", false},
      {"localhost.evil.example", "127.0.0.1", false},
      {"127.0.0.1.nip.io:7075", "127.0.0.1", false},
      {"other.lan:7075", "agent.lan", false},
      {"", "127.0.0.1", false},
      {":7075", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isAllowedHost(c.host, c.listenHost), c.allowed) << c.host << " listening on " << c.listenHost;
  }
}

TEST(AdminRequestGuard, AcceptsOnlyTheServersOwnOrigin) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      {"http://127.0.0.1:7075", "127.0.0.1:7075", true},
      {"HTTP://LOCALHOST:7075", "localhost:7075", true},
      {"http://127.0.0.1", "127.0.0.1:80", true},  // default port
      {"http://127.0.0.1:80", "127.0.0.1", true},
      {"http://[::1]:7075", "[::1]:7075", true},
      {"http://127.0.0.1:7076", "127.0.0.1:7075", false},
      {"https://127.0.0.1:7075", "127.0.0.1:7075", false},
      {"http://localhost:7075", "127.0.0.1:7075", false},
      {"http://evil.example", "127.0.0.1:7075", false},
      {"null", "127.0.0.1:7075", false},
      {"", "127.0.0.1:7075", false},
      {"http://127.0.0.1:7075/x", "127.0.0.1:7075", false},
      {"http://", "127.0.0.1:7075", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSameOrigin(c.origin, c.host), c.same) << c.origin << " for Host " << c.host;
  }
}

// The host has its own field apart from the header list. Version 11 means HTTP/1.1 and 10 means
// HTTP/1.0.
HttpRequest request(std::string host, HeaderList headers = {}, unsigned version = 11) {
  HttpRequest r;
  r.method = "POST";
  r.path = "/api/reconnect";
  r.host = std::move(host);
  r.version = version;
  r.headers = std::move(headers);
  return r;
}

TEST(AdminRequestGuard, NamesTheReasonOfARefusal) {
  EXPECT_EQ(refusalFor(request("127.0.0.1:7075"), "127.0.0.1"), std::nullopt);
  EXPECT_EQ(refusalFor(request("127.0.0.1:7075", {{"Origin", "http://127.0.0.1:7075"}}), "127.0.0.1"), std::nullopt);
  EXPECT_EQ(refusalFor(request("127.0.0.1:7075", {{"Origin", "http://evil.example"}}), "127.0.0.1"),
            kForeignOriginText);
  EXPECT_EQ(refusalFor(request("127.0.0.1:7075", {{"origin", "null"}}), "127.0.0.1"), kForeignOriginText);
  // A second, foreign Origin header does not slip through behind a good one.
  EXPECT_EQ(refusalFor(request("127.0.0.1:7075", {{"Origin", "http://127.0.0.1:7075"}, {"Origin", "null"}}),
                       "127.0.0.1"),
            kForeignOriginText);
  EXPECT_EQ(refusalFor(request("evil.example:7075"), "127.0.0.1"), kForeignHostText);
  // A rebound name with a matching Origin is still refused for its Host.
  EXPECT_EQ(refusalFor(request("evil.example:7075", {{"Origin", "http://evil.example:7075"}}), "127.0.0.1"),
            kForeignHostText);
  // HTTP/1.0 without Host is a script, never a browser.
  EXPECT_EQ(refusalFor(request("", {}, 10), "127.0.0.1"), std::nullopt);
  EXPECT_EQ(refusalFor(request("", {}, 11), "127.0.0.1"), kForeignHostText);
}

}  // namespace
}  // namespace vortlin::admin
