// Which proxy carries the gateway connection. The connection itself through
// a real proxy is tested end to end in tests/process/test_gateway_proxy.py.
#include "link/gateway_proxy.h"

#include <gtest/gtest.h>

#include <optional>

namespace vortlin {
namespace {

using sys::MachineProxySetting;

TEST(GatewayProxy, TheEnvironmentDecidesWheneverItNamesAnHTTPSProxy) {
  const MachineProxySetting machine{"machine-proxy:8080", ""};
  struct Case {
    const char* what;
    ProxyEnv env;
    std::optional<MachineProxySetting> machine;
    const char* host;
    const char* want;
  } cases[] = {
      {"HTTPS_PROXY with scheme",
       {"", "http://u:p@proxy.corp:3128", ""},
       std::nullopt,
       "gw.example",
       "http://u:p@proxy.corp:3128"},
      {"HTTPS_PROXY without scheme is an HTTP proxy",
       {"", "proxy.corp:3128", ""},
       std::nullopt,
       "gw.example",
       "http://proxy.corp:3128"},
      {"HTTP_PROXY alone does not carry the gateway's TLS",
       {"http://plain:80", "", ""},
       std::nullopt,
       "gw.example",
       ""},
      {"NO_PROXY sends the gateway direct", {"", "proxy.corp:3128", "example"}, std::nullopt, "gw.example", ""},
      {"NO_PROXY with the gateway's port", {"", "proxy.corp:3128", "gw.example:7001"}, std::nullopt, "gw.example", ""},
      {"NO_PROXY for another port",
       {"", "proxy.corp:3128", "gw.example:443"},
       std::nullopt,
       "gw.example",
       "http://proxy.corp:3128"},
      {"a loopback gateway is never proxied", {"", "proxy.corp:3128", ""}, std::nullopt, "127.0.0.1", ""},
      {"the environment wins over the machine",
       {"", "env-proxy:3128", ""},
       machine,
       "gw.example",
       "http://env-proxy:3128"},
      {"its NO_PROXY too: no fallback to the machine", {"", "env-proxy:3128", "*"}, machine, "gw.example", ""},
      {"NO_PROXY alone leaves the machine's setting in force",
       {"", "", "gw.example"},
       machine,
       "gw.example",
       "http://machine-proxy:8080"},
      {"neither: direct", {"", "", ""}, std::nullopt, "gw.example", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseGatewayProxy(c.env, c.machine, c.host, "7001"), c.want) << c.what;
  }
}

// The machine setting as `netsh winhttp set proxy` stores it: proxy-server
// and bypass-list in WinHTTP's own syntax.
TEST(GatewayProxy, ReadsTheMachineSettingInWinHTTPSyntax) {
  struct Case {
    const char* proxy;
    const char* bypass;
    const char* host;
    const char* want;
  } cases[] = {
      {"proxy.planta.local:3128", "", "gw.example", "http://proxy.planta.local:3128"},
      {"proxy.planta.local", "", "gw.example", "http://proxy.planta.local:80"},  // WinHTTP's default port
      {"http://proxy.planta.local:3128", "", "gw.example", "http://proxy.planta.local:3128"},
      {"[fd00::3]:3128", "", "gw.example", "http://[fd00::3]:3128"},
      {"[fd00::3]", "", "gw.example", "http://[fd00::3]:80"},
      {"http=web:80;https=secure:3128", "", "gw.example", "http://secure:3128"},
      {"HTTPS=secure:3128 http=web:80", "", "gw.example", "http://secure:3128"},
      {"http=web:80", "", "gw.example", ""},  // no proxy named for https
      {"ftp=f:21;any:3128", "", "gw.example", "http://any:3128"},
      {"p:3128", "<local>", "gateway", ""},
      {"p:3128", "<local>", "gw.example", "http://p:3128"},
      {"p:3128", "<local>", "10.0.0.5", "http://p:3128"},  // an address is no local name
      {"p:3128", "*.example;intranet", "GW.Example", ""},
      {"p:3128", "*.example", "example", "http://p:3128"},
      {"p:3128", "10.0.*", "10.0.3.4", ""},
      {"p:3128", "10.0.*", "10.1.3.4", "http://p:3128"},
      {"p:3128", "  other.example ;  gw.example  ", "gw.example", ""},
      {"p:3128", "https://gw.example", "gw.example", ""},
      {"p:3128", "", "localhost", ""},
      {"p:3128", "", "::1", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chooseGatewayProxy(ProxyEnv{}, MachineProxySetting{c.proxy, c.bypass}, c.host, "7001"), c.want)
        << c.proxy << " | " << c.bypass << " | " << c.host;
  }
}

TEST(GatewayProxy, TellsWhyTheMachineSettingWasOrWasNotUsed) {
  using Reason = ProxyChoice::Reason;
  struct Case {
    const char* what;
    std::optional<MachineProxySetting> machine;
    const char* host;
    Reason reason;
    const char* url;
    const char* entry;
  } cases[] = {
      {"no setting at all", std::nullopt, "gw.example", Reason::NotSet, "", ""},
      {"the machine's proxy", MachineProxySetting{"p:3128", ""}, "gw.example", Reason::Machine, "http://p:3128", ""},
      {"a bypass entry, as written", MachineProxySetting{"p:3128", "x;*.Example"}, "gw.example", Reason::MachineBypass,
       "", "*.Example"},
      {"no proxy for https", MachineProxySetting{"http=web:80", ""}, "gw.example", Reason::MachineNoHTTPS, "", ""},
      {"this machine", MachineProxySetting{"p:3128", ""}, "127.0.0.1", Reason::Loopback, "", ""},
  };
  for (const auto& c : cases) {
    const ProxyChoice got = explainGatewayProxy(ProxyEnv{}, c.machine, c.host, "7001");
    EXPECT_EQ(got.reason, c.reason) << c.what;
    EXPECT_EQ(got.url, c.url) << c.what;
    EXPECT_EQ(got.entry, c.entry) << c.what;
    if (c.machine && c.reason != Reason::Loopback) {
      EXPECT_EQ(got.setting, c.machine->proxy) << c.what;
    }
  }
  // The environment, when it names an HTTPS proxy, explains itself.
  const ProxyChoice env = explainGatewayProxy(ProxyEnv{"", "proxy.corp:3128", "gw.example"},
                                              MachineProxySetting{"p:3128", ""}, "gw.example", "7001");
  EXPECT_EQ(env.reason, Reason::NoProxyEntry);
  EXPECT_EQ(env.variable, "NO_PROXY");
}

TEST(GatewayProxy, MessagesNameTheProxyWithoutItsPassword) {
  EXPECT_EQ(proxyDisplayName("http://operador:s3cr3t@proxy.corp:3128"), "proxy.corp:3128");
  EXPECT_EQ(proxyDisplayName("http://[fd00::3]:3128"), "[fd00::3]:3128");
  EXPECT_EQ(proxyDisplayName("http://proxy.corp"), "proxy.corp");
}

}  // namespace
}  // namespace vortlin
