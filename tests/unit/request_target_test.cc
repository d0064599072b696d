#include "admin/request_target.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

TEST(AdminRequestTarget, SplitsEveryTargetForm) {
  struct Case {
    const char* target;
    const char* method;
    const char* path;
    const char* rawQuery;
    const char* host;
  } cases[] = {
      {"/", "GET", "/", "", ""},
      {"/api/status?x=1&y=%20", "GET", "/api/status", "x=1&y=%20", ""},
      {"/a%20b/%2F", "GET", "/a b//", "", ""},  // the path is decoded, the query not
      {"/p?q?r", "GET", "/p", "q?r", ""},       // the first "?" starts the query
      {"http://127.0.0.1:7075/api?x", "GET", "/api", "x", "127.0.0.1:7075"},
      {"HTTP://h", "GET", "", "", "h"},                  // no path at all
      {"http://user:pw@h:1/p", "GET", "/p", "", "h:1"},  // user info is not the host
      {"web+x.y-z://h?q", "GET", "", "q", "h"},
      {"example.com:443", "CONNECT", "", "", "example.com:443"},
      {"/p", "CONNECT", "/p", "", ""},
  };
  for (const auto& c : cases) {
    const auto t = parseTarget(c.target, c.method);
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->rawQuery, c.rawQuery) << c.target;
    EXPECT_EQ(t->host, c.host) << c.target;
  }
}

TEST(AdminRequestTarget, RefusesWhatIsNoTarget) {
  // "h:443" fails only because the method is GET. "/%zz" has no hex digits after the percent sign
  // and "/%4" has one too few, so neither path can be decoded.
  for (const char* target : {"", "*", "h:443", "1http://h/", "http:/h/", "http//h/", "/%zz", "/%4"}) {
    EXPECT_FALSE(parseTarget(target, "GET")) << target;
  }
  // CONNECT accepts a bare authority, but not an empty one.
  EXPECT_FALSE(parseTarget("", "CONNECT"));
}

}  // namespace
}  // namespace vortlin::admin
