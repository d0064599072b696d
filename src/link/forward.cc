/*
 * Turns one relayed message into the request for the local target, or into the error that refuses
 * it. LocalTarget::parse comes first and stores a bad URL as text, which buildLocalRequest later
 * returns for the messages it is given. buildLocalRequest decodes the body, measures the URL,
 * builds it, then checks method and headers, stopping at the first failure. Measuring and building
 * both go through TargetURLParts, so they split the path by the same rules. Nothing is kept
 * between calls.
 */
#include "link/forward.h"

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "json/quoted.h"
#include "link/request_checks.h"

namespace vortlin {
namespace {

// "%" is not kept, so input must be decoded already: "%20" would come out as "%2520".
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

// Must agree with appendEncodedPath: an escaped byte takes three characters instead of one, so "/a
// b" counts 4 + 2 = 6.
std::size_t encodedPathLength(std::string_view path) {
  std::size_t n = path.size();
  for (const char ch : path) {
    if (!keepsInPath(static_cast<unsigned char>(ch))) n += 2;
  }
  return n;
}

void appendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    // Where char is signed, bytes from 0x80 up are negative and would index outside kHex; as
    // unsigned, 0xC3 gives "%C3".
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

// Never fails itself: either `url` or `parseError` is set. "localhost:8080" reads as scheme
// "localhost" with no authority, so it ends as a missing host.
LocalTarget LocalTarget::parse(std::string_view localURL) {
  LocalTarget t;
  auto parsed = boost::urls::parse_uri(localURL);
  if (!parsed) {
    t.parseError = "parse " + quoted(localURL) + ": invalid URL (" + parsed.error().message() + ")";
  } else if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    t.parseError = "parse " + quoted(localURL) + ": missing host";
  } else {
    // Copies the text into an owning URL, since the parsed view still points into `localURL`.
    t.url.emplace(*parsed);
  }
  return t;
}

namespace {

// The pieces of the URL to request for `path`, before they are written out.
// The relayed path is only looked at, never copied: it can be many mebibytes.
struct TargetURLParts {
  std::string localPath;     // decoded, without trailing "/"
  std::string_view relayed;  // the path piece of `path`, decoded
  std::string_view query;    // written as it is, after "?"; empty: none

  // `relayed` and `query` point into `path` or `local`, so both must outlive this object.
  TargetURLParts(const boost::urls::url_view_base& local, std::string_view path) : localPath(local.path()) {
    const auto question = path.find('?');
    while (!localPath.empty() && localPath.back() == '/') localPath.pop_back();
    relayed = path.substr(0, question);
    if (question != std::string_view::npos) {
      // A bare "?" counts as a query: "/p?" leaves this empty, and the local URL's own query is
      // not used.
      query = path.substr(question + 1);
    } else if (local.has_query()) {
      query = local.encoded_query();
    }
  }

  // A path after a host always starts with "/".
  bool needsSlash() const {
    const std::string_view first = localPath.empty() ? relayed : std::string_view(localPath);
    return !first.empty() && first.front() != '/';
  }

  std::size_t length(const boost::urls::url_view_base& local) const {
    return local.scheme().size() + 3 + local.encoded_authority().size() + (needsSlash() ? 1 : 0) +
           encodedPathLength(localPath) + encodedPathLength(relayed) + (query.empty() ? 0 : 1 + query.size());
  }
};

}  // namespace

std::size_t targetURLLength(const boost::urls::url_view_base& local, std::string_view path) {
  return TargetURLParts(local, path).length(local);
}

std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path) {
  const TargetURLParts parts(local, path);
  std::string out;
  // Reserving the exact length lets a URL of several megabytes be written without regrowing.
  out.reserve(parts.length(local));
  out.append(local.scheme());
  out.append("://");
  out.append(local.encoded_authority());
  if (parts.needsSlash()) out.push_back('/');
  appendEncodedPath(out, parts.localPath);
  appendEncodedPath(out, parts.relayed);
  if (!parts.query.empty()) {
    out.push_back('?');
    out.append(parts.query);
  }
  return out;
}

Result<LocalRequest> buildLocalRequest(const LocalTarget& target, const message& m) {
  if (m.TextsTooLarge) return fail("request texts too large: invalid UTF-8 made them longer than the frame");
  auto body = base64::decode(m.Body);
  if (!body) return fail("invalid request body");
  // Past this line `target.url` holds a value, which the dereferences below rely on.
  if (!target.url) return fail(target.parseError);

  // Both checked before anything is copied or built: percent-encoding can
  // make the URL nine times as long as the path the gateway sent.
  const std::string tooLong = " bytes long, longer than the " + std::to_string(kMaxClientTextBytes) +
                              " the HTTP client takes";
  if (m.Method.size() > kMaxClientTextBytes) {
    return fail("invalid HTTP method " + quoted(m.Method) + ": " + std::to_string(m.Method.size()) + tooLong);
  }
  // Exactly kMaxClientTextBytes still passes; 2,700,000 spaces would become 8,100,000 bytes and
  // are refused.
  if (const std::size_t length = targetURLLength(*target.url, m.Path); length > kMaxClientTextBytes) {
    return fail("parse URL: " + std::to_string(length) + tooLong);
  }
  LocalRequest request;
  // The default is set before checkMethod, so an empty method is checked as "GET".
  request.method = m.Method.empty() ? "GET" : m.Method;
  request.url = buildTargetURL(*target.url, m.Path);
  request.trustedCertificate = target.trustedCertificate;
  if (auto valid = checkMethod(request.method); !valid) return fail(valid.error());
  if (auto valid = checkHeaderFields(m.Headers); !valid) return fail(valid.error());
  // Framing headers count towards the limit too, though they are dropped below.
  std::size_t headerBytes = 0;
  for (const auto& [name, values] : m.Headers) {
    headerBytes += headerNameBytes(name);
    for (const auto& value : values) headerBytes += headerValueBytes(name, value);
  }
  // Checked before anything is copied.
  if (m.HeadersTooLarge || headerBytes > kMaxHeaderBytes) {
    return fail("request headers too large: more than " + std::to_string(kMaxHeaderBytes) + " bytes");
  }
  for (const auto& [name, values] : m.Headers) {
    if (!isFramingHeader(name)) request.headers.emplace(name, values);
  }
  // Any spelling of Host was skipped above, so this value stands alone. Unlike the authority in
  // the URL, it leaves out user information.
  request.headers["Host"] = {std::string(target.url->encoded_host_and_port())};
  request.body = std::move(*body);
  request.maxBodyBytes = kMaxResponseBody;
  request.pathAbsoluteRedirects = true;
  return request;
}

}  // namespace vortlin
