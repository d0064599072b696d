// normalizeSubdomain and validate on arbitrary text. A normalised subdomain is
// empty or made of [a-z0-9-] without a hyphen at either end, and normalising
// it again changes nothing. A tunnel with a subdomain, whatever it is, and a
// local host taken from the same input gets a verdict without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string sub = vortlin::normalizeSubdomain(text);
  for (const char c : sub) {
    FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!sub.empty()) FUZZ_CHECK(sub.front() != '-' && sub.back() != '-');
  FUZZ_CHECK(vortlin::normalizeSubdomain(sub) == sub);

  // The part before the first NUL is the subdomain as typed, the rest the
  // local host (host form or URL form).
  const std::size_t cut = text.find('\0');
  vortlin::TunnelConfig tunnel;
  tunnel.Name = "fuzz";
  tunnel.Subdomain = std::string(text.substr(0, cut));
  tunnel.LocalHost = cut == std::string_view::npos ? "127.0.0.1" : std::string(text.substr(cut + 1));
  tunnel.LocalPort = static_cast<std::int64_t>(size * 977) - 1000;
  tunnel.Enabled = true;
  if (auto r = vortlin::validate(tunnel); !r) FUZZ_CHECK(!r.error().message().empty());
  tunnel.Subdomain = vortlin::normalizeSubdomain(tunnel.Subdomain);
  (void)vortlin::validate(tunnel);
  (void)vortlin::localURL(tunnel);
  FUZZ_CHECK(vortlin::publicURL(tunnel).starts_with("https://" + tunnel.Subdomain + "."));

  vortlin::Config config;
  config.Name = "fuzz";
  config.AgentID = "agent";
  config.Server = tunnel.LocalHost;
  config.ServerName = "gateway.test";
  config.Token = "t";
  config.AdminListen = "127.0.0.1:7075";
  config.Tunnels = {tunnel, tunnel};
  if (auto r = vortlin::validate(config); !r) FUZZ_CHECK(!r.error().message().empty());
  return 0;
}
