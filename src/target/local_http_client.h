// HTTP client for local targets (libcurl): TLS 1.2+ with certificate checks
// against the machine's trusted roots, proxies from the environment (never for
// localhost or loopback), no redirects followed, a total time limit, automatic
// gzip only when the request does not name its own encoding or range, no
// cookie store. Answers come as HTTP stacks hand them to their callers: the
// body de-chunked without the hop's Transfer-Encoding and Trailer headers,
// folded header lines joined to the header they continue. Connections are
// reused among the requests of one client. A client is safe for concurrent
// use from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "target/header_map.h"

namespace vortlin {

// The longest text the HTTP client takes as a URL or method (libcurl's limit
// for any text it is given); a longer one is refused before it is copied or
// built.
inline constexpr std::size_t kMaxClientTextBytes = 8'000'000;

struct LocalRequest {
  std::string method;  // "" means GET
  // Absolute http(s) URL. Up to its query it is held to the URL grammar; the
  // query after the first "?" is sent byte for byte and refused only for a
  // control character or a blank.
  std::string url;
  HeaderMap headers;  // sent as given (framing headers excluded by the caller)
  std::string body;   // sent with a known length when non-empty
  // The longest response body accepted; a longer one fails the request with
  // "response body exceeds ..." and nothing beyond the cap is read.
  std::size_t maxBodyBytes = 10 * 1024 * 1024;
  // Location and Content-Location values at the URL's own scheme, host and
  // port come back in path-absolute form ("/docs/"), for a caller that
  // reached the target under another address.
  bool pathAbsoluteRedirects = false;
  // False: return once the headers are in, without reading the body.
  bool readBody = true;
  // Set: an HTTPS target is trusted when, and only when, its certificate's
  // digest is this one; the chain and the name are then not checked.
  // Unset: the machine's trusted roots and the URL's host name decide.
  // Connections opened under one rule never carry a request under another.
  std::optional<CertificateDigest> trustedCertificate;
};

struct LocalResponse {
  std::int64_t status = 0;
  HeaderMap headers;  // names in canonical form ("Content-Type")
  std::string body;   // at most maxBodyBytes
};

class LocalHTTPClient {
 public:
  virtual ~LocalHTTPClient() = default;
  // Sends one request and waits for its answer within the client's time limit.
  // The error text names the method, the URL and the cause. When the request
  // failed because the target's certificate was not trusted and `untrusted`
  // is given, *untrusted receives the digest of the certificate it presented.
  virtual Result<LocalResponse> send(const LocalRequest& request, std::optional<CertificateDigest>* untrusted) = 0;
  Result<LocalResponse> send(const LocalRequest& request) { return send(request, nullptr); }
};

// Pure construction: no connection is opened until the client is used. Each
// request names its own URL, so the client serves any target.
std::shared_ptr<LocalHTTPClient> newLocalHTTPClient(std::chrono::milliseconds timeout);

}  // namespace vortlin
