// One libcurl transfer of a LocalRequest: the handle's options (TLS, proxy,
// time limits, no redirects, gzip, suppressed libcurl headers), the capture
// of the answer as libcurl delivers it (local_transfer_answer.cc), and the
// outcome with its error text.
// Shared by the blocking client (one transfer per handle at a time) and the
// forwarding loop (many transfers on one multi handle), so both send exactly
// the same requests.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "target/curl_library.h"
#include "target/local_http_client.h"

namespace vortlin {

// What the TLS handshakes of one transfer's connections check and saw.
struct PeerCertificateCheck;

class OriginCache;

// Not thread-safe: one transfer per object, used by the thread that drives
// its handle.
class LocalTransfer {
 public:
  LocalTransfer() = default;
  virtual ~LocalTransfer();
  LocalTransfer(const LocalTransfer&) = delete;
  LocalTransfer& operator=(const LocalTransfer&) = delete;

  // Checks `request` (method, header names and values, URL, scheme) and sets
  // every option of `h` for it. On failure `h` may hold some options: reset it.
  // Every option it sets is set on every call, to the request's value or
  // libcurl's default, so a handle can serve the next request without a reset.
  // `origins`, when given, is read and updated: a series of requests to one
  // origin then parses it once.
  // REQUIRES: `h` is new, reset, or was last used by a prepare() whose
  // transfer has finished; `request` and *this stay until finish();
  // `origins` is used by no other thread meanwhile.
  Result<> prepare(CURL* h, const LocalRequest& request, std::chrono::milliseconds timeout,
                   OriginCache* origins = nullptr);

  // The outcome once libcurl reported `rc` for the transfer: the answer, or
  // the error text naming the method, the URL and the cause. Frees what
  // prepare() allocated; `h` can then be reset and reused. The body is in
  // the response only when onBody() was not overridden.
  Result<LocalResponse> finish(CURL* h, CURLcode rc);

  // After finish(): when the transfer failed because the target's certificate
  // was not trusted (by the roots and name, or by the request's digest), the
  // digest of the certificate the target presented.
  std::optional<CertificateDigest> untrustedCertificate() const { return untrusted_; }

  // The scheme, host and port of the request's URL, lower-cased.
  struct Origin {
    std::string scheme, host, port;
    // The port a URL of `scheme` means when it names none.
    static std::string defaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }
  };

  // The error text for a failure of this transfer outside libcurl. After
  // prepare() it names the request, which must then still exist.
  std::string errorText(std::string_view cause) const { return prefix() + std::string(cause); }

  // Body bytes delivered so far, and whether the answer had more than
  // maxBodyBytes (what lay beyond was not read; the transfer failed).
  std::size_t bodyBytes() const noexcept { return bodyBytes_; }
  bool bodyCapReached() const noexcept { return capReached_; }

 protected:
  // The final answer's status and headers, as the response will carry them,
  // right before its first body byte. An override may take the headers; the
  // response then carries what it leaves. `announcedBytes` is the body size
  // the answer announced (capped at maxBodyBytes), or 0 when unknown.
  // False stops the transfer: finish() then fails, and the override says why.
  virtual bool onBodyStart(std::int64_t status, HeaderMap& headers, std::size_t announcedBytes);
  // The next piece of the body; all pieces together stay within maxBodyBytes.
  // False stops the transfer, as above.
  virtual bool onBody(std::string_view piece) {
    response_.body.append(piece);
    return true;
  }

 private:
  // What prepare() works out of the request's URL.
  struct URLParts {
    std::string base;         // the URL up to its query, for libcurl
    std::string target;       // the request line's target
    std::string hostAndPort;  // for a plain HTTP proxy's absolute target
    std::string proxy;        // the proxy the request goes through, or ""
    // The URL's origin as libcurl parses it, when the rest is a plain path
    // (the request line's target says the rest); null: libcurl gets `base`.
    std::shared_ptr<CURLU> curlURL;
  };

  // The steps of prepare(), in order. checkRequest() refuses what must not
  // be sent (see request_checks.h; the URL, its scheme and query), sets
  // origin_ and fills `parts`.
  Result<> checkRequest(const std::string& method, URLParts& parts, OriginCache* origins);
  // The URL, time limits, keep-alive, HTTP version, TLS and its trust.
  Result<> setTransportOptions(CURL* h, const URLParts& parts, std::chrono::milliseconds timeout);
  // The proxy, the request line's target (made absolute for a plain HTTP
  // proxy) and the answer's callbacks.
  Result<> setTargetOptions(CURL* h, URLParts& parts);
  // The method, the body, and the encodings and 100-continue it asks for.
  Result<> setMethodOptions(CURL* h, const std::string& method);
  // The header lines, with libcurl's own headers suppressed.
  Result<> setHeaderList(CURL* h);

  // What every error text of the transfer starts with: "Get \"URL\": ", or
  // nothing before prepare(). Built only when an error needs it.
  std::string prefix() const;

  static CURLcode sslContextCallback(CURL* h, void* sslContext, void* self);

  static std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t bodyCallback(char* data, std::size_t size, std::size_t count, void* self);
  // Drops Content-Encoding and Content-Length when libcurl decoded the body;
  // puts redirects to the request's own origin in path-absolute form when asked.
  void adjustHeaders();

  const LocalRequest* request_ = nullptr;
  LocalResponse response_;
  Origin origin_;
  std::string lastHeader_;  // the header a folded line continues
  curl_slist* headerList_ = nullptr;
  std::shared_ptr<CURLU> curlURL_;  // what the handle's URL option points to, if set
  // Shared with the TLS contexts of the connections this transfer opens,
  // which may outlive it in libcurl's connection cache.
  std::shared_ptr<PeerCertificateCheck> certificateCheck_;
  std::optional<CertificateDigest> untrusted_;
  char errorBuffer_[CURL_ERROR_SIZE] = {0};
  std::size_t announcedBytes_ = 0;
  std::size_t bodyBytes_ = 0;
  bool askedForGzip_ = false;
  bool bodyStarted_ = false;
  bool stoppedOnPurpose_ = false;  // headers only: not an error
  bool capReached_ = false;        // the body went beyond maxBodyBytes
};

// The origin a series of transfers parsed last. A forwarding loop's requests
// all go to one origin, and the URL parser cost more than the rest of
// checking them: a URL that starts with the same scheme and authority and
// goes on with a plain path is read from here, exactly as the parser would
// read it. Owned by what drives the series, and not kept per thread: under
// MinGW's emulated thread-local storage, a thread's objects with destructors
// are destroyed after their memory has been freed when the thread ends.
// Not thread-safe.
class OriginCache {
 public:
  OriginCache();
  ~OriginCache();
  OriginCache(const OriginCache&) = delete;
  OriginCache& operator=(const OriginCache&) = delete;

 private:
  friend class LocalTransfer;
  struct Parsed;
  std::unique_ptr<Parsed> last_;
};

}  // namespace vortlin
