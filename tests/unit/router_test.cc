/*
 * Exercises the admin router with requests built in memory, so no socket or thread is involved.
 * Handlers that answer with their own name show which route ran, and a fake admission decides from
 * one header whether a request carries enough proof. Together the cases pin the order inside
 * serve: the guard, then the redirect of unclean paths, then the admission, then the handler.
 * bodyLimit has to agree with that order and gives 0 for a request that serve would turn away
 * before its handler.
 */
#include "admin/router.h"

#include <gtest/gtest.h>

namespace vortlin::admin {
namespace {

// The default host passes the guards used below, which refuse only the host "bad"; a test that
// wants a refusal overwrites it afterwards. The query is passed apart from the path and without
// its question mark.
HttpRequest request(std::string method, std::string path, std::string rawQuery = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  r.host = "127.0.0.1:7075";
  return r;
}

// Admits a request whose "X-Proof" header names a proof at least as strong
// as the one asked for ("admin" or "key"); refuses with 401 and the proof
// that was missing, and counts the refusals.
class FakeAdmission : public Admission {
 public:
  bool admits(const HttpRequest& req, Proof proof) const override {
    const auto presented = req.header("X-Proof");
    // Proof::None passes whatever the header holds, so a wrong proof does no harm on an open
    // route. Below this line a value other than "key" or "admin", such as "wrong", counts for no
    // more than a missing header.
    if (proof == Proof::None) return true;
    if (!presented) return false;
    return *presented == "key" || (*presented == "admin" && proof == Proof::Admin);
  }
  HttpResponse refuse(const HttpRequest&, Proof proof) const override {
    ++refusals;
    HttpResponse res;
    res.status = 401;
    res.body = proof == Proof::AdminKey ? "needs key" : "needs admin";
    return res;
  }
  // Mutable because refuse is const and the router holds the admission through a pointer to const.
  // A test that wants the count keeps its own shared_ptr to read it after the requests.
  mutable int refusals = 0;
};

auto named(std::string name) {
  // The name is captured by value because the router keeps the handler after the argument is gone.
  // Only the body is set, so the 200 the tests expect does not come from the handler.
  return [name](HttpResponse& res, const HttpRequest&) { res.body = name; };
}

// Each route answers with its own name so the test sees who ran.
Router namedRoutes(std::shared_ptr<const Admission> admission = std::make_shared<FakeAdmission>()) {
  Router router;
  constexpr RouteOptions kNoProof{.get = Proof::None, .other = Proof::None};
  router.handle("/", named("root"), kNoProof);
  router.handle("/api/status", named("status"), kNoProof);
  // Naming one option leaves the others at their defaults, so POST here still needs the admin
  // proof while GET needs none. In the same way the login-code route raises only the other methods
  // and the probe route only GET.
  router.handle("/api/config", named("config"), {.postBodyLimit = 65536});
  router.handle("/api/reconnect", named("reconnect"));
  router.handle("/api/login-code", named("code"), {.other = Proof::AdminKey});
  router.handle("/api/probe", named("probe"), {.get = Proof::Admin});
  router.setAdmission(std::move(admission));
  return router;
}

HttpRequest withProof(HttpRequest r, std::string proof) {
  // An empty proof adds no header at all, which lets a table row write "" for a request without
  // proof.
  if (!proof.empty()) r.headers.emplace_back("X-Proof", std::move(proof));
  return r;
}

TEST(AdminRouter, MatchesPathsExactlyAndSendsTheRestToRoot) {
  const Router router = namedRoutes();
  struct Case {
    const char* path;
    const char* handler;
  } cases[] = {
      {"/", "root"},           {"/api/status", "status"}, {"/api/config", "config"}, {"/api", "root"},
      {"/index.html", "root"}, {"/api/statusx", "root"},  {"/API/STATUS", "root"},
  };
  for (const Case& c : cases) {
    const HttpResponse res = router.serve(request("GET", c.path));
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.body, c.handler) << c.path;
  }
}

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
    // The path is cleaned and encoded again while the query is copied as it stands. "/a b/../c d"
    // loses "/a b" and becomes "/c%20d", but "b=%20" stays "b=%20". A trailing slash survives the
    // cleaning, as "/api/status/./" shows. The POST carries no proof and still gets 301 rather
    // than 401.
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

  HttpResponse post = router.serve(request("POST", "//x"));
  EXPECT_FALSE(post.header("Content-Type").has_value());
  EXPECT_EQ(post.body, "");
}

TEST(AdminRouter, StandardRepliesHaveTheirExactForm) {
  HttpResponse notFound;
  // A length left by an earlier writer must go: 12 would not fit the 19 bytes of the body written
  // next.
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
  // A guard returns nullopt to let the request go on; a response it returns is the final answer.
  router.setGuard([](const HttpRequest& req) -> std::optional<HttpResponse> {
    if (req.host != "bad") return std::nullopt;
    HttpResponse res;
    res.status = 403;
    return res;
  });
  // The path is unclean as well, so the status tells which check came first: 403 from the guard or
  // 301 from the redirect.
  HttpRequest bad = request("GET", "//api/./status");
  bad.host = "bad";
  EXPECT_EQ(router.serve(bad).status, 403);  // not redirected first
  EXPECT_EQ(router.serve(request("GET", "//api/./status")).status, 301);

  HttpRequest badPost = request("POST", "/api/config");
  badPost.host = "bad";
  EXPECT_EQ(router.bodyLimit(badPost), 0u);  // a refused body is not read
}

TEST(AdminRouter, BodyLimitAppliesToAdmittedPostsOnCleanPathsOnly) {
  const Router router = namedRoutes();
  // This call yields the limit of the route. Each call after it differs in one respect and drops
  // to 0: the method, its letter case, a doubled slash, a route declared without a limit, or the
  // proof.
  EXPECT_EQ(router.bodyLimit(withProof(request("POST", "/api/config"), "admin")), 65536u);
  EXPECT_EQ(router.bodyLimit(withProof(request("GET", "/api/config"), "admin")), 0u);
  EXPECT_EQ(router.bodyLimit(withProof(request("post", "/api/config"), "admin")), 0u);
  EXPECT_EQ(router.bodyLimit(withProof(request("POST", "/api//config"), "admin")), 0u);  // redirected, not handled
  EXPECT_EQ(router.bodyLimit(withProof(request("POST", "/api/status"), "admin")), 0u);
  // The body of a change without its proof is not read at all.
  EXPECT_EQ(router.bodyLimit(request("POST", "/api/config")), 0u);
  EXPECT_EQ(router.bodyLimit(withProof(request("POST", "/api/config"), "wrong")), 0u);
}

TEST(AdminRouter, EveryMethodButGetNeedsTheProofUnlessTheRouteSaysOtherwise) {
  auto admission = std::make_shared<FakeAdmission>();
  const Router router = namedRoutes(admission);
  struct Case {
    const char* method;
    const char* path;
    const char* proof;
    int status;
    const char* body;
  } cases[] = {
      // Declared without options: GET reads, every other method is a change.
      {"GET", "/api/reconnect", "", 200, "reconnect"},
      {"POST", "/api/reconnect", "", 401, "needs admin"},
      {"PUT", "/api/reconnect", "", 401, "needs admin"},
      {"DELETE", "/api/reconnect", "", 401, "needs admin"},
      {"HEAD", "/api/reconnect", "", 401, "needs admin"},
      {"get", "/api/reconnect", "", 401, "needs admin"},  // methods compare exactly
      {"POST", "/api/reconnect", "wrong", 401, "needs admin"},
      {"POST", "/api/reconnect", "admin", 200, "reconnect"},
      {"POST", "/api/reconnect", "key", 200, "reconnect"},
      {"POST", "/api/config", "", 401, "needs admin"},
      {"POST", "/api/config", "admin", 200, "config"},
      // Routes that only read take every method without proof.
      {"POST", "/api/status", "", 200, "status"},
      {"DELETE", "/", "", 200, "root"},
      {"POST", "/nowhere", "", 200, "root"},
      // A route that asks for the key itself: a session is not enough.
      {"POST", "/api/login-code", "admin", 401, "needs key"},
      {"POST", "/api/login-code", "key", 200, "code"},
      {"GET", "/api/login-code", "", 200, "code"},
      // A GET that makes the agent connect somewhere says so.
      {"GET", "/api/probe", "", 401, "needs admin"},
      {"GET", "/api/probe", "admin", 200, "probe"},
  };
  // Compared with the fake's own counter at the end. Both reach 9 for this table, which ties each
  // 401 to one call of refuse and shows that admitted requests never reach it.
  int refused = 0;
  for (const Case& c : cases) {
    const HttpResponse res = router.serve(withProof(request(c.method, c.path), c.proof));
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.proof;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path << " " << c.proof;
    if (c.status == 401) ++refused;
  }
  EXPECT_EQ(admission->refusals, refused);
}

TEST(AdminRouter, WithoutAnAdmissionEveryChangeIsRefused) {
  const Router router = namedRoutes(nullptr);
  // With nobody to judge the proof, even "key" is turned down, and with 403 instead of the 401
  // that an admission would write. Routes and methods that need no proof go on working, as the
  // last two checks show.
  EXPECT_EQ(router.serve(withProof(request("POST", "/api/reconnect"), "key")).status, 403);
  EXPECT_EQ(router.bodyLimit(withProof(request("POST", "/api/config"), "key")), 0u);
  EXPECT_EQ(router.serve(request("GET", "/api/reconnect")).body, "reconnect");
  EXPECT_EQ(router.serve(request("POST", "/api/status")).body, "status");
}

TEST(AdminRouter, TheGuardAndTheRedirectComeBeforeTheAdmission) {
  auto admission = std::make_shared<FakeAdmission>();
  Router router = namedRoutes(admission);
  router.setGuard([](const HttpRequest& req) -> std::optional<HttpResponse> {
    if (req.host != "bad") return std::nullopt;
    HttpResponse res;
    res.status = 403;
    return res;
  });
  // The request carries the strongest proof, so the admission would let it through and the 403 can
  // only come from the guard. The redirected request below carries none, so it would get 401 if
  // the admission ran before the redirect.
  HttpRequest foreign = withProof(request("POST", "/api/reconnect"), "key");
  foreign.host = "bad";
  EXPECT_EQ(router.serve(foreign).status, 403);
  EXPECT_EQ(router.serve(request("POST", "/x/../api/reconnect")).status, 301);  // nothing runs
  EXPECT_EQ(admission->refusals, 0);
}

}  // namespace
}  // namespace vortlin::admin
