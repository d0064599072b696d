// The machine's WinHTTP proxy setting, written to the registry value where
// `netsh winhttp set proxy` keeps it, reaching the gateway connection's
// choice of proxy.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "link/gateway_proxy.h"
#include "sys/machine_proxy.h"

namespace vortlin {
namespace {

constexpr const wchar_t* kConnections = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr const wchar_t* kValue = L"WinHttpSettings";

// The stored form: a header (format 0x18, a counter, flags: 1 direct, 2 a
// named proxy), then the proxy list and the bypass list, each as a byte count
// and that many ASCII characters.
std::vector<std::uint8_t> settingsBlob(std::uint32_t flags, const std::string& proxy, const std::string& bypass) {
  std::vector<std::uint8_t> out;
  auto dword = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  dword(0x18);
  dword(0);
  dword(flags);
  dword(static_cast<std::uint32_t>(proxy.size()));
  out.insert(out.end(), proxy.begin(), proxy.end());
  dword(static_cast<std::uint32_t>(bypass.size()));
  out.insert(out.end(), bypass.begin(), bypass.end());
  return out;
}

// Sets the machine's value for one test and puts back what was there.
class WinHTTPSetting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConnections, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key_,
                              nullptr),
              ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key_, kValue, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
      saved_.emplace(size);
      RegQueryValueExW(key_, kValue, nullptr, &type, saved_->data(), &size);
    }
  }
  void TearDown() override {
    if (saved_) {
      RegSetValueExW(key_, kValue, 0, REG_BINARY, saved_->data(), static_cast<DWORD>(saved_->size()));
    } else {
      RegDeleteValueW(key_, kValue);
    }
    RegCloseKey(key_);
  }
  void store(const std::vector<std::uint8_t>& blob) {
    ASSERT_EQ(RegSetValueExW(key_, kValue, 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size())), ERROR_SUCCESS);
  }

  HKEY key_ = nullptr;
  std::optional<std::vector<std::uint8_t>> saved_;
};

TEST_F(WinHTTPSetting, ANamedProxyIsReadWithItsBypassList) {
  store(settingsBlob(2, "proxy.planta.local:3128", "<local>;*.interno"));
  const auto setting = sys::machineProxySetting();
  ASSERT_TRUE(setting.has_value());
  EXPECT_EQ(setting->proxy, "proxy.planta.local:3128");
  EXPECT_EQ(setting->bypass, "<local>;*.interno");
  // The gateway connection's choice when the environment names no proxy.
  EXPECT_EQ(chooseGatewayProxy(ProxyEnv{}, setting, "gateway.vortlin.net", "443"), "http://proxy.planta.local:3128");
  EXPECT_EQ(chooseGatewayProxy(ProxyEnv{}, setting, "gw.interno", "443"), "");
  EXPECT_EQ(chooseGatewayProxy(ProxyEnv{}, setting, "gateway", "443"), "");
  ProxyEnv env;
  env.httpsProxy = "http://env:8080";
  EXPECT_EQ(chooseGatewayProxy(env, setting, "gateway.vortlin.net", "443"), "http://env:8080");
}

TEST_F(WinHTTPSetting, DirectAccessNamesNoProxy) {
  store(settingsBlob(1, "", ""));
  EXPECT_FALSE(sys::machineProxySetting().has_value());
}

}  // namespace
}  // namespace vortlin
