#include "config/config.h"

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "build_constants.h"
#include "json/utf8.h"

namespace vortlin {

namespace {

// Lower-casing leaves the characters that matter here (the scheme's letters,
// ":" and "/") as ASCII, so an ASCII-only comparison suffices.
bool isURLForm(std::string_view host) {
  return startsWithIgnoreCaseASCII(host, "http://") || startsWithIgnoreCaseASCII(host, "https://");
}

Result<> validateURLTarget(std::string_view host) {
  // A fragment is allowed: it names a place in a page, never sent in a request.
  const auto parsed = boost::urls::parse_uri(host);
  const auto invalid = [&] { return fail("URL destino inválida: " + std::string(host)); };
  if (!parsed) return invalid();
  const boost::urls::url_view& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return invalid();
  // After an authority the path must be empty or start with "/". Boost.URL
  // 1.81 ends the authority early at a port with letters ("h:80ab/x") and
  // takes the rest as a relative path instead of refusing the text.
  const auto path = url.encoded_path();
  if (!path.empty() && path.front() != '/') return invalid();
  const auto scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return invalid();
  }
  if (url.has_userinfo()) return fail("la URL destino no debe incluir credenciales");
  return {};
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  while (!text.empty()) {
    const utf8::Rune r = utf8::decode(text);
    if (r.width == 1 && r.value == utf8::kReplacementChar) break;
    if (!utf8::isSpace(r.value)) break;
    text.remove_prefix(r.width);
  }
  while (!text.empty()) {
    // Step back to the start of the last character.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Rune r = utf8::decode(text.substr(start));
    if (start + r.width != text.size() || !utf8::isSpace(r.value)) break;
    text.remove_suffix(r.width);
  }
  return text;
}

std::string normalizeSubdomain(std::string_view text) {
  text = trimSpace(text);
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const utf8::Rune r = utf8::decode(text);
    const char32_t lower = utf8::toLower(r.value);
    const bool accepted = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-';
    if (!accepted || (r.width == 1 && r.value == utf8::kReplacementChar)) return "";
    out += static_cast<char>(lower);
    text.remove_prefix(r.width);
  }
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return "";
  const std::size_t last = out.find_last_not_of('-');
  return out.substr(first, last - first + 1);
}

namespace {

// Steps after the subdomain: the local target in URL or host form.
Result<> validateTarget(const TunnelConfig& tunnel) {
  const std::string_view host = trimSpace(tunnel.LocalHost);
  if (host.empty()) return fail("destino local no configurado");
  if (isURLForm(host)) return validateURLTarget(host);
  if (host.find_first_of(" /\\") != std::string_view::npos) {
    return fail("host local inválido: " + std::string(host));
  }
  // Only the host form gets this far. A URL carries its own port, so LocalPort is not checked for
  // it and may stay 0.
  if (tunnel.LocalPort < 1 || tunnel.LocalPort > 65535) {
    return fail("puerto local inválido: " + std::to_string(tunnel.LocalPort));
  }
  return {};
}

}  // namespace

std::optional<CertificateDigest> parseTLSFingerprint(std::string_view text) {
  // 32 digit pairs take 64 characters, or 95 with the 31 colons between them. Fixing the length
  // here keeps the indexing below in range.
  const bool separated = text.size() == 3 * 32 - 1;
  if (!separated && text.size() != 2 * 32) return std::nullopt;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  CertificateDigest out{};
  const std::size_t stride = separated ? 3 : 2;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t at = i * stride;
    const int hi = digit(text[at]);
    const int lo = digit(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair starts at 93 and ends the text at 94, so it is exempt: looking for a colon
    // after it would read past the end.
    if (separated && i + 1 < out.size() && text[at + 2] != ':') return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

std::string formatTLSFingerprint(const CertificateDigest& digest) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(3 * digest.size());
  for (unsigned char b : digest) {
    if (!out.empty()) out += ':';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

Result<> validate(const TunnelConfig& tunnel) {
  if (normalizeSubdomain(tunnel.Subdomain).empty()) {
    return fail("subdominio inválido: " + tunnel.Subdomain);
  }
  if (auto target = validateTarget(tunnel); !target) return target;
  if (!tunnel.LocalTLSFingerprint.empty() && !parseTLSFingerprint(tunnel.LocalTLSFingerprint)) {
    return fail("huella TLS inválida: " + tunnel.LocalTLSFingerprint);
  }
  return {};
}

Result<> validate(const Config& config) {
  if (trimSpace(config.AgentID).empty()) return fail("agent_id no configurado");
  if (trimSpace(config.Server).empty() || trimSpace(config.ServerName).empty()) {
    return fail("gateway no configurado");
  }
  if (trimSpace(config.Token).empty()) return fail("credencial del agente no configurada");
  // Points into config.Tunnels, which does not change during the loop, so no subdomain is copied.
  std::vector<const std::string*> seen;
  for (const TunnelConfig& tunnel : config.Tunnels) {
    // A disabled tunnel skips every check, so an unfinished one does not block the rest, and its
    // subdomain may repeat that of an enabled one.
    if (!tunnel.Enabled) continue;
    if (auto r = validate(tunnel); !r) return r;
    for (const std::string* earlier : seen) {
      if (*earlier == tunnel.Subdomain) return fail("subdominio duplicado: " + tunnel.Subdomain);
    }
    seen.push_back(&tunnel.Subdomain);
  }
  return {};
}

std::string localURL(const TunnelConfig& tunnel) {
  std::string_view host = trimSpace(tunnel.LocalHost);
  if (isURLForm(host)) {
    while (host.ends_with('/')) host.remove_suffix(1);
    return std::string(host);
  }
  return "http://" + std::string(host) + ":" + std::to_string(tunnel.LocalPort);
}

std::string publicURL(const TunnelConfig& tunnel) {
  return "https://" + tunnel.Subdomain + "." + std::string(kPublicBaseDomain);
}

}  // namespace vortlin
