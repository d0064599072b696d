#include "sys/machine_proxy.h"

#include <windows.h>
#include <winhttp.h>

#include <string>

namespace vortlin::sys {
namespace {

std::string utf8(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

// WinHTTP's default configuration is the machine's, stored under HKLM by
// `netsh winhttp set proxy`; the per-user Internet Options do not apply to a
// service running as LocalSystem, and WinHTTP does not read them here.
std::optional<MachineProxySetting> machineProxySetting() {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetDefaultProxyConfiguration(&info)) return std::nullopt;
  std::optional<MachineProxySetting> out;
  if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy != L'\0') {
    out = MachineProxySetting{utf8(info.lpszProxy), utf8(info.lpszProxyBypass)};
  }
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return out;
}

}  // namespace vortlin::sys
