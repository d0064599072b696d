#include "link/local_http_client.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "link/header_names.h"
#include "link/proxy_env.h"
#include "support/http_test_server.h"

namespace vortlin {
namespace {

using testing::HttpTestServer;
using testing::TestRequest;
using testing::TestResponse;

TEST(ProxyEnv, UpperCaseWinsAndEmptyFallsBackToLowerCase) {
  std::map<std::string, std::string> vars{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
                                          {"HTTPS_PROXY", ""},                {"https_proxy", "lower-tls:3128"},
                                          {"no_proxy", "internal.example"}};
  const ProxyEnv env = ProxyEnv::read([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(env.httpProxy, "http://upper:1");
  EXPECT_EQ(env.httpsProxy, "lower-tls:3128");
  EXPECT_EQ(env.noProxy, "internal.example");
}

TEST(ProxyEnv, ChoosesTheProxyPerTargetAndNeverForLoopback) {
  ProxyEnv env;
  env.httpProxy = "http://proxy:8080";
  env.httpsProxy = "tls-proxy:3128";
  env.noProxy = "skip.example, .corp.example,10.1.0.0/16, [fd00::1]:8443, 192.168.1.5:81";
  struct Case {
    const char* scheme;
    const char* host;
    const char* port;
    const char* want;
  } cases[] = {
      {"http", "app.example", "80", "http://proxy:8080"},
      {"https", "app.example", "443", "http://tls-proxy:3128"},
      {"http", "localhost", "80", ""},
      {"http", "api.localhost", "80", ""},
      {"http", "127.0.0.1", "8080", ""},
      {"http", "127.8.9.10", "8080", ""},
      {"https", "::1", "443", ""},
      {"http", "skip.example", "80", ""},
      {"http", "a.skip.example", "80", ""},
      {"http", "notskip.example", "80", "http://proxy:8080"},
      {"http", "x.corp.example", "80", ""},
      {"http", "corp.example", "80", ""},
      {"http", "10.1.200.3", "80", ""},
      {"http", "10.2.0.1", "80", "http://proxy:8080"},
      {"https", "fd00::1", "8443", ""},
      {"https", "fd00::1", "443", "http://tls-proxy:3128"},
      {"http", "192.168.1.5", "81", ""},
      {"http", "192.168.1.5", "80", "http://proxy:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(env.proxyFor(c.scheme, c.host, c.port), c.want) << c.scheme << "://" << c.host << ":" << c.port;
  }
  env.noProxy = "*";
  EXPECT_EQ(env.proxyFor("http", "app.example", "80"), "");
  env.noProxy = "";
  env.httpProxy = "";
  EXPECT_EQ(env.proxyFor("http", "app.example", "80"), "");
}

TEST(HeaderNames, CanonicalFormAndSafety) {
  EXPECT_EQ(canonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("X-REQUEST-ID"), "X-Request-Id");
  EXPECT_EQ(canonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  EXPECT_TRUE(isHTTPToken("PROPFIND"));
  EXPECT_FALSE(isHTTPToken(""));
  EXPECT_FALSE(isHTTPToken("GET\r\n"));
  EXPECT_TRUE(hasLineBreakOrNul(std::string("a\0", 2)));
  EXPECT_FALSE(hasLineBreakOrNul("a\tb"));
  EXPECT_EQ(quoted("a\r\n\"\x01"), "\"a\\r\\n\\\"\\x01\"");
}

TEST(LocalHTTPClient, CanonicalisesNamesAndKeepsNoCookies) {
  HttpTestServer server([](const TestRequest& r) {
    TestResponse res{200, {{"x-request-id", "7"}, {"content-TYPE", "text/plain"}, {"Set-Cookie", "s=1; Path=/"}}, "ok"};
    if (!r.header("Cookie").empty()) res.body = "cookie:" + r.header("Cookie");
    return res;
  });
  auto client = newLocalHTTPClient(server.url(), std::chrono::seconds(30));
  LocalRequest req;
  req.url = server.url() + "/";
  for (int i = 0; i < 2; ++i) {
    auto res = client->send(req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "ok");
    EXPECT_EQ(res->headers.at("X-Request-Id"), std::vector<std::string>{"7"});
    EXPECT_EQ(res->headers.at("Content-Type"), std::vector<std::string>{"text/plain"});
  }
  // Default request headers: a User-Agent of our own, nothing libcurl would add on its own.
  const TestRequest first = server.requests()[0];
  EXPECT_NE(first.header("User-Agent").find("Vortlin-Links-Agent/"), std::string::npos);
  EXPECT_EQ(first.header("Accept"), "");
  EXPECT_EQ(first.header("Expect"), "");
}

TEST(LocalHTTPClient, ReusesConnectionsAndIsSafeForConcurrentUse) {
  HttpTestServer server([](const TestRequest& r) { return TestResponse{200, {}, r.target}; });
  auto client = newLocalHTTPClient(server.url(), std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) {
    LocalRequest req;
    req.url = server.url() + "/seq" + std::to_string(i);
    auto res = client->send(req);
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "/seq" + std::to_string(i));
  }
  EXPECT_EQ(server.connectionCount(), 1u);

  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        LocalRequest req;
        req.url = server.url() + "/p" + std::to_string(t) + "-" + std::to_string(i);
        auto res = client->send(req);
        if (res && res->body == "/p" + std::to_string(t) + "-" + std::to_string(i)) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 40);
}

TEST(LocalHTTPClient, RefusesABodyOverTheCapAndCanStopAfterTheHeaders) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {{"X-Size", "10"}}, "0123456789"}; });
  auto client = newLocalHTTPClient(server.url(), std::chrono::seconds(30));
  LocalRequest capped;
  capped.url = server.url() + "/";
  capped.maxBodyBytes = 9;
  auto res = client->send(capped);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Get \"" + server.url() + "/\": response body exceeds 9 bytes");
  capped.maxBodyBytes = 10;
  res = client->send(capped);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "0123456789");

  LocalRequest headersOnly;
  headersOnly.url = server.url() + "/";
  headersOnly.readBody = false;
  res = client->send(headersOnly);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->headers.at("X-Size"), std::vector<std::string>{"10"});
}

TEST(LocalHTTPClient, HEADSendsNoBodyAndAsksNoCompression) {
  HttpTestServer server([](const TestRequest&) { return TestResponse{200, {{"Content-Length", "5"}}, ""}; });
  auto client = newLocalHTTPClient(server.url(), std::chrono::seconds(30));
  LocalRequest req;
  req.method = "HEAD";
  req.url = server.url() + "/h";
  auto res = client->send(req);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  ASSERT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.requests()[0].method, "HEAD");
  EXPECT_EQ(server.requests()[0].header("Accept-Encoding"), "");
}

}  // namespace
}  // namespace vortlin
