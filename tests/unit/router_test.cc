/*
 * Drives the router with hand-made requests and looks at the replies. A request meets the guard
 * first, then the check for an unclean path, which answers with a redirect, and only then the
 * handler for its path. bodyLimit tells beforehand how many bytes of body a request may bring, and
 * it has to agree with serve: a request that will be refused or redirected gets 0.
 */
#include "admin/router.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

// The path is given decoded and the query raw, the form in which the router expects them.
HttpRequest request(std::string method, std::string path, std::string rawQuery = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.host = "127.0.0.1:7075";
  return r;
}

// Each route answers with its own name so the test sees who ran.
Router namedRoutes() {
  Router router;
  auto named = [](std::string name) {
    // The name is captured by copy because the handler runs long after this call has returned.
    return [name](HttpResponse& res, const HttpRequest&) { res.body = name; };
  };
  router.handle("/", named("root"));
  router.handle("/api/status", named("status"));
  // Only this route is given a body limit; the others stay at 0.
  router.handle("/api/config", named("config"), 65536);
  return router;
}

// There is no prefix match and no case folding: "/api" and "/API/STATUS" both fall through to "/".
TEST(AdminRouter, MatchesPathsExactlyAndSendsTheRestToRoot) {
  const Router router = namedRoutes();
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {"/", "root"},
      {"/api/status", "status"},
      {"/api/config", "config"},
      {"/api", "root"},
      {"/index.html", "root"},
      {"/api/statusx", "root"},
      {"/API/STATUS", "root"},
  };
  for (const Case& c : cases) {
    const HttpResponse res = router.serve(request("GET", c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.handler) << c.path;
  }
}

// For "/a b/../c d" the ".." removes "/a b", and the remaining "/c d" is encoded again as
// "/c%20d". The query is appended untouched, and a trailing slash survives.
TEST(AdminRouter, RedirectsUncleanPathsBeforeAnyHandlerRuns) {
  const Router router = namedRoutes();
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"GET", "//api/status", "", "/api/status"},
      {"POST", "/api/./config", "", "/api/config"},
      {"GET", "/x/../api/status", "a=1&b=%20", "/api/status?a=1&b=%20"},
      {"GET", "/api/status/./", "", "/api/status/"},
      {"DELETE", "/a b/../c d", "", "/c%20d"},
  };
  for (const Case& c : cases) {
    const HttpResponse res = router.serve(request(c.method, c.path, c.query));
    EXPECT_EQ(res.status, 301) << c.path;
    EXPECT_EQ(res.header("Location"), c.location) << c.path;
  }
}

TEST(AdminRouter, RedirectBodyAndTypeDependOnTheMethod) {
  const Router router = namedRoutes();
  HttpResponse get = router.serve(request("GET", "//x"));
  EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(get.body, "<a href=\"/x\">Moved Permanently</a>.\n\n");

  HttpResponse head = router.serve(request("HEAD", "//x"));
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  // Only GET gets the link as a body; HEAD gets just its type and POST neither.
  HttpResponse post = router.serve(request("POST", "//x"));
  EXPECT_FALSE(post.header("Content-Type").has_value());
  EXPECT_EQ(post.body, "");
}

TEST(AdminRouter, StandardRepliesHaveTheirExactForm) {
  HttpResponse notFound;
  // This length belongs to a body that is about to be replaced by one of 19 bytes, so
  // writeNotFound has to remove it.
  notFound.setHeader("Content-Length", "12");
  writeNotFound(notFound);
  EXPECT_EQ(notFound.status, 404);
  EXPECT_EQ(notFound.body, "404 page not found\n");
  EXPECT_EQ(notFound.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notFound.header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(notFound.header("Content-Length").has_value());

  HttpResponse notAllowed;
  writeMethodNotAllowed(notAllowed);
  EXPECT_EQ(notAllowed.status, 405);
  EXPECT_TRUE(notAllowed.body.empty());
  EXPECT_TRUE(notAllowed.headers.empty());
}

TEST(AdminRouter, GuardRunsFirstAndCanRefuseAnything) {
  Router router = namedRoutes();
  // nullopt lets the request go on; a response is sent in place of the handler's.
  router.setGuard([](const HttpRequest& req) -> std::optional<HttpResponse> {
    if (req.host != "bad") return std::nullopt;
    HttpResponse res;
    res.status = 403;
    return res;
  });
  // The path is unclean on purpose: if the redirect came first, the status would be 301.
  HttpRequest bad = request("GET", "//api/./status");
  bad.host = "bad";
  EXPECT_EQ(router.serve(bad).status, 403);      // not redirected first
  EXPECT_EQ(router.serve(request("GET", "//api/./status")).status, 301);

  HttpRequest badPost = request("POST", "/api/config");
  badPost.host = "bad";
  EXPECT_EQ(router.bodyLimit(badPost), 0u);      // a refused body is not read
}

TEST(AdminRouter, BodyLimitAppliesToPostsOnCleanPathsOnly) {
  const Router router = namedRoutes();
  EXPECT_EQ(router.bodyLimit(request("POST", "/api/config")), 65536u);
  EXPECT_EQ(router.bodyLimit(request("GET", "/api/config")), 0u);
  // Method names are case-sensitive, so "post" is not POST.
  EXPECT_EQ(router.bodyLimit(request("post", "/api/config")), 0u);
  EXPECT_EQ(router.bodyLimit(request("POST", "/api//config")), 0u);  // redirected, not handled
  EXPECT_EQ(router.bodyLimit(request("POST", "/api/status")), 0u);
}

}  // namespace
}  // namespace vortlin::admin
