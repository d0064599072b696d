#include "link/forward.h"

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "link/header_names.h"

namespace vortlin {
namespace {

bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void appendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Headers that would set the framing or the target of the local request.
bool isFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (equalsIgnoreCaseASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

LocalTarget LocalTarget::parse(std::string_view localURL) {
  LocalTarget t;
  auto parsed = boost::urls::parse_uri(localURL);
  if (!parsed) {
    t.parseError = "parse " + quoted(localURL) + ": invalid URL (" + parsed.error().message() + ")";
  } else if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    t.parseError = "parse " + quoted(localURL) + ": missing host";
  } else {
    t.url.emplace(*parsed);
  }
  return t;
}

std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path) {
  const auto question = path.find('?');
  const std::string_view pathPiece = path.substr(0, question);

  std::string decoded = local.path();
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  decoded.append(pathPiece);

  std::string out;
  out.reserve(64 + decoded.size() * 3 + path.size());
  out.append(local.scheme());
  out.append("://");
  out.append(local.encoded_authority());
  // A path after a host always starts with "/".
  if (!decoded.empty() && decoded.front() != '/') out.push_back('/');
  appendEncodedPath(out, decoded);
  if (question != std::string_view::npos) {
    const std::string_view query = path.substr(question + 1);
    if (!query.empty()) {
      out.push_back('?');
      out.append(query);
    }
  } else if (local.has_query() && !local.encoded_query().empty()) {
    out.push_back('?');
    out.append(local.encoded_query());
  }
  return out;
}

Result<LocalRequest> buildLocalRequest(const LocalTarget& target, const message& m) {
  auto body = base64::decode(m.Body);
  if (!body) return fail("invalid request body");
  if (!target.url) return fail(target.parseError);

  LocalRequest request;
  request.method = m.Method.empty() ? "GET" : m.Method;
  request.url = buildTargetURL(*target.url, m.Path);
  if (!isHTTPToken(request.method)) return fail("invalid HTTP method " + quoted(request.method));
  for (const auto& [name, values] : m.Headers) {
    if (!isHTTPToken(name)) return fail("invalid header field name " + quoted(name));
    for (const auto& value : values) {
      if (hasLineBreakOrNul(value)) return fail("invalid header field value for " + quoted(name));
    }
    if (isFramingHeader(name)) continue;
    request.headers.emplace(name, values);
  }
  request.headers["Host"] = {std::string(target.url->encoded_host_and_port())};
  request.body = std::move(*body);
  request.maxBodyBytes = kMaxResponseBody;
  return request;
}

}  // namespace vortlin
