// The forwarding URL: a tunnel's local address (before the first NUL of the
// input) and a relayed path (after it). For every local address that
// validates and parses, the built URL keeps the local scheme and authority,
// its path holds only kept characters and %XX escapes, and decoding that
// path gives back the local path (without trailing "/") followed by the
// relayed path piece; the query is the relayed one as received.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"
#include "fuzz_check.h"
#include "target/local_target.h"

namespace {

bool keptInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\0');
  if (cut == std::string_view::npos) return 0;

  vortlin::TunnelConfig tunnel;
  tunnel.Name = "fuzz";
  tunnel.Subdomain = "fuzz";
  tunnel.LocalHost = std::string(text.substr(0, cut));
  tunnel.LocalPort = 8080;
  if (!vortlin::validate(tunnel)) return 0;
  const auto target = vortlin::LocalTarget::parse(vortlin::localURL(tunnel));
  if (!target.url) {
    FUZZ_CHECK(!target.parseError.empty());
    return 0;
  }
  const auto& local = *target.url;
  const std::string_view path = text.substr(cut + 1);
  const std::string url = vortlin::buildTargetURL(local, path);

  const std::string prefix = std::string(local.scheme()) + "://" + std::string(local.encoded_authority());
  FUZZ_CHECK(url.starts_with(prefix));
  std::string_view rest = std::string_view(url).substr(prefix.size());

  const std::size_t question = path.find('?');
  const std::size_t restQuestion = rest.find('?');
  const std::string_view encodedPath = rest.substr(0, restQuestion);
  std::string decoded;
  for (std::size_t i = 0; i < encodedPath.size(); ++i) {
    const char c = encodedPath[i];
    if (c == '%') {
      FUZZ_CHECK(i + 2 < encodedPath.size());
      const int hi = hexValue(encodedPath[i + 1]);
      const int lo = hexValue(encodedPath[i + 2]);
      FUZZ_CHECK(hi >= 0 && lo >= 0);
      decoded.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      FUZZ_CHECK(keptInPath(static_cast<unsigned char>(c)));
      decoded.push_back(c);
    }
  }

  std::string expected = local.path();
  while (!expected.empty() && expected.back() == '/') expected.pop_back();
  expected.append(path.substr(0, question));
  if (!expected.empty() && expected.front() != '/') expected.insert(expected.begin(), '/');
  FUZZ_CHECK(decoded == expected);

  if (question != std::string_view::npos && question + 1 < path.size()) {
    FUZZ_CHECK(restQuestion != std::string_view::npos);
    FUZZ_CHECK(rest.substr(restQuestion + 1) == path.substr(question + 1));
  } else if (question != std::string_view::npos) {
    FUZZ_CHECK(restQuestion == std::string_view::npos);
  }
  return 0;
}
