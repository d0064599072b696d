/*
 * Checks how proxy settings are read and then matched against a target. ProxyEnv::read takes a
 * lookup function, so a map can replace the real environment; proxyFor works on the fields alone
 * and returns an empty string when no proxy applies.
 */
#include "link/proxy_env.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace vortlin {
namespace {

TEST(ProxyEnv, UpperCaseWinsAndEmptyFallsBackToLowerCase) {
  std::map<std::string, std::string> vars{{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
                                          {"HTTPS_PROXY", ""},                {"https_proxy", "lower-tls:3128"},
                                          {"no_proxy", "internal.example"}};
  const ProxyEnv env = ProxyEnv::read([&](const char* name) -> const char* {
    auto it = vars.find(name);
    // An unset name gives null and HTTPS_PROXY gives an empty string; both must lead to the
    // lower-case name.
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

}  // namespace
}  // namespace vortlin
