#include "admin/browser_policy.h"

#include <openssl/sha.h>

#include "base/base64.h"

namespace vortlin::admin {

namespace {

// Frames nothing, loads nothing: for every reply that is not the page.
constexpr std::string_view kNothingPolicy = "default-src 'none'; frame-ancestors 'none'";

// " 'sha256-…'" for the text of every <tag …>…</tag> element of `html`.
std::string hashSources(std::string_view html, std::string_view tag) {
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::string out;
  std::size_t pos = 0;
  while ((pos = html.find(open, pos)) != std::string_view::npos) {
    const std::size_t start = html.find('>', pos);
    if (start == std::string_view::npos) break;
    const std::size_t end = html.find(close, start);
    if (end == std::string_view::npos) break;
    const std::string_view text = html.substr(start + 1, end - start - 1);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    out += " 'sha256-";
    base64::appendEncoded(out, std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    out += "'";
    pos = end + close.size();
  }
  return out.empty() ? " 'none'" : out;
}

}  // namespace

HeaderList adminReplyHeaders() {
  return {
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy", std::string(kNothingPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
}

// img-src: the page's icon is the empty data: URL, so the browser asks for none.
std::string inlinePagePolicy(std::string_view html) {
  return "default-src 'none'; script-src" + hashSources(html, "script") + "; style-src" + hashSources(html, "style") +
         "; connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace vortlin::admin
