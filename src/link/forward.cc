#include "link/forward.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "json/quoted.h"
#include "target/request_checks.h"

namespace vortlin {
namespace {

// Headers that would set the framing or the target of the local request.
bool isFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (equalsIgnoreCaseASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

Result<LocalRequest> buildLocalRequest(const LocalTarget& target, const message& m) {
  if (m.TextsTooLarge) return fail("request texts too large: invalid UTF-8 made them longer than the frame");
  auto body = base64::decode(m.Body);
  if (!body) return fail("invalid request body");
  if (!target.url) return fail(target.parseError);

  // Both checked before anything is copied or built: percent-encoding can
  // make the URL nine times as long as the path the gateway sent.
  // The text is made only for a refusal: this runs for every request.
  const auto tooLong = [](std::size_t length) {
    return std::to_string(length) + " bytes long, longer than the " + std::to_string(kMaxClientTextBytes) +
           " the HTTP client takes";
  };
  if (m.Method.size() > kMaxClientTextBytes) {
    return fail("invalid HTTP method " + quoted(m.Method) + ": " + tooLong(m.Method.size()));
  }
  if (const std::size_t length = targetURLLength(*target.url, m.Path); length > kMaxClientTextBytes) {
    return fail("parse URL: " + tooLong(length));
  }
  LocalRequest request;
  request.method = m.Method.empty() ? "GET" : m.Method;
  request.url = buildTargetURL(*target.url, m.Path);
  request.trustedCertificate = target.trustedCertificate;
  if (auto valid = checkMethod(request.method); !valid) return fail(valid.error());
  if (auto valid = checkHeaderFields(m.Headers); !valid) return fail(valid.error());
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
  request.headers["Host"] = {std::string(target.url->encoded_host_and_port())};
  request.body = std::move(*body);
  request.maxBodyBytes = kMaxResponseBody;
  request.pathAbsoluteRedirects = true;
  return request;
}

}  // namespace vortlin
