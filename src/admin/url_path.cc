#include "admin/url_path.h"

#include <vector>

#include "base/ascii.h"
#include "base/path_escape.h"

namespace vortlin::admin {
namespace {

std::optional<std::string> unescape(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes with i = 0 and
      // size 3 and gives 4 * 16 + 1 = 65, an 'A'.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexDigitValue(s[i + 1]);
      const int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over the digits so that decoded bytes are not scanned again: "%2541" becomes "%41",
      // not "A".
      i += 2;
    } else if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> unescapePath(std::string_view escaped) { return unescape(escaped, false); }

std::optional<std::string> unescapeQueryComponent(std::string_view escaped) { return unescape(escaped, true); }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);

  // These are views into `rooted`, which must stay unchanged until `clean` is built.
  // "/a/./b//../c/" leaves the segments a and c and gives "/a/c/".
  std::vector<std::string_view> segments;
  std::string_view rest(rooted);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string clean;
  for (const std::string_view seg : segments) {
    clean += '/';
    clean += seg;
  }
  if (clean.empty()) return "/";
  if (rooted.back() == '/') clean += '/';
  return clean;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(escapedPathLength(path));
  appendEscapedPath(out, path);
  return out;
}

std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key) {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const auto k = unescapeQueryComponent(pair.substr(0, eq));
    if (!k) continue;
    // A name without "=" has an empty value, so key "c" in "c&c=2" gives "" rather than "2".
    const auto v = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!v) continue;
    if (*k == key) return v;
  }
  return std::nullopt;
}

}  // namespace vortlin::admin
