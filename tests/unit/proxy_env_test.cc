#include "target/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vortlin {
namespace {

TEST(ProxyEnv, UpperCaseWinsAndEmptyFallsBackToLowerCase) {
  std::map<std::string, std::string> vars{{"HTTP_PROXY", "http://upper:1"},
                                          {"http_proxy", "http://lower:1"},
                                          {"HTTPS_PROXY", ""},
                                          {"https_proxy", "lower-tls:3128"},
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
  // Cleared so that the empty result below comes from the missing proxy, not from the star.
  env.noProxy = "";
  env.httpProxy = "";
  EXPECT_EQ(env.proxyFor("http", "app.example", "80"), "");
}

// The reason names what decided, so a diagnosis can tell the operator which
// variable to change or which NO_PROXY entry sent the host direct.
TEST(ProxyEnv, TellsWhyEachChoiceWasMade) {
  std::map<std::string, std::string> vars{{"https_proxy", "proxy.corp:3128"}, {"NO_PROXY", "a.example, .corp.example"}};
  const ProxyEnv env = ProxyEnv::read([&](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
  using Reason = ProxyChoice::Reason;
  struct Case {
    const char* scheme;
    const char* host;
    std::string url;
    Reason reason;
    std::string variable;
    std::string entry;
  } cases[] = {
      {"https", "gw.example", "http://proxy.corp:3128", Reason::Variable, "https_proxy", ""},
      {"https", "x.corp.example", "", Reason::NoProxyEntry, "NO_PROXY", ".corp.example"},
      {"https", "a.example", "", Reason::NoProxyEntry, "NO_PROXY", "a.example"},
      {"https", "127.0.0.1", "", Reason::Loopback, "", ""},
      {"http", "gw.example", "", Reason::NotSet, "HTTP_PROXY", ""},
  };
  for (const auto& c : cases) {
    const ProxyChoice got = env.choose(c.scheme, c.host, "443");
    EXPECT_EQ(got.url, c.url) << c.host;
    EXPECT_EQ(got.reason, c.reason) << c.host;
    EXPECT_EQ(got.variable, c.variable) << c.host;
    EXPECT_EQ(got.entry, c.entry) << c.host;
    EXPECT_EQ(env.proxyFor(c.scheme, c.host, "443"), c.url) << c.host;
  }
}

}  // namespace
}  // namespace vortlin
