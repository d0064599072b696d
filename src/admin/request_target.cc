#include "admin/request_target.h"

#include "admin/url_path.h"

namespace vortlin::admin {

std::optional<ParsedTarget> parseTarget(std::string_view target, std::string_view method) {
  ParsedTarget out;
  if (target.empty()) return std::nullopt;
  if (method == "CONNECT" && !target.starts_with('/')) {
    out.host = std::string(target);
    return out;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // scheme ":" "//" authority path
    std::size_t i = 0;
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(rest[0])) return std::nullopt;
    while (i < rest.size() && (isAlpha(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') || rest[i] == '+' ||
                               rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i >= rest.size() || rest[i] != ':' || rest.substr(i + 1, 2) != "//") return std::nullopt;
    rest = rest.substr(i + 3);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  auto path = unescapePath(rest.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace vortlin::admin
