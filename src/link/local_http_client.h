// HTTP client for local targets (libcurl): TLS 1.2+ with certificate checks
// against the machine's trusted roots, proxies from the environment (never for
// localhost or loopback), no redirects followed, a total time limit, automatic
// gzip only when the request does not name its own encoding or range, no
// cookie store. Connections are reused among the requests of one client.
// A client is safe for concurrent use from any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/message.h"

namespace vortlin {

struct LocalRequest {
  std::string method;   // "" means GET
  std::string url;      // absolute http(s) URL, already encoded
  HeaderMap headers;    // sent as given (framing headers excluded by the caller)
  std::string body;     // sent with a known length when non-empty
  // Bytes of the response body to keep at most; beyond them nothing is read.
  std::size_t maxBodyBytes = 10 * 1024 * 1024;
  // False: return once the headers are in, without reading the body.
  bool readBody = true;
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
  // The error text names the method, the URL and the cause.
  virtual Result<LocalResponse> send(const LocalRequest& request) = 0;
};

// Pure construction: no connection is opened until the client is used.
// `target` is the local URL as text (used for the TLS server name).
std::shared_ptr<LocalHTTPClient> newLocalHTTPClient(std::string_view target,
                                                    std::chrono::milliseconds timeout);

}  // namespace vortlin
