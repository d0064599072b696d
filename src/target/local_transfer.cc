#include "target/local_transfer.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "build_constants.h"
#include "json/quoted.h"
#include "sys/trusted_roots.h"
#include "target/peer_certificate_check.h"
#include "target/proxy_env.h"
#include "target/request_checks.h"

namespace vortlin {

namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kIdleConnectionSeconds = 90;

// The transfer `h` verifies its peer against the machine's roots instead of
// a bundle compiled into libcurl.
void trustMachineRoots(CURL* h) {
  const sys::RootLocations roots = sys::machineRootLocations();
  if (roots.systemStore) curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (!roots.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, roots.file.c_str());
  if (!roots.folder.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, roots.folder.c_str());
}

bool hasHeader(const HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (equalsIgnoreCaseASCII(key, name)) return true;
  }
  return false;
}

// "GET" -> "Get", the way the error texts name the operation.
std::string operationName(std::string_view method) {
  std::string out = lowerASCII(method.empty() ? "GET" : method);
  if (!out.empty()) out[0] = toUpperASCII(out[0]);
  return out;
}

// `text` ("scheme://authority") parsed by libcurl with the flags it uses for
// a URL given as text (with CURLOPT_PATH_AS_IS), or null. Never for a text
// with a "%": libcurl escapes a host's "%" again each time it writes the URL
// out, so a parse used twice would not stay the same.
std::shared_ptr<CURLU> parseForCurl(const std::string& text) {
  if (text.find('%') != std::string::npos) return nullptr;
  std::shared_ptr<CURLU> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                           CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return nullptr;
  }
  return url;
}

// RFC 3986 pchar and "/": what a path after an authority may hold besides
// percent-escapes.
constexpr std::array<bool, 256> kPathChars = alphanumericsAnd("-._~!$&'()*+,;=:@/");

// True for "" or a path starting with "/" of only path characters and
// well-formed escapes: what the parser takes as the whole rest of a URL
// after its authority (no query, no fragment, nothing it would refuse).
bool isPlainPath(std::string_view path) {
  if (!path.empty() && path.front() != '/') return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (kPathChars[static_cast<unsigned char>(path[i])]) continue;
    if (path[i] != '%' || i + 2 >= path.size() || hexDigitValue(path[i + 1]) < 0 || hexDigitValue(path[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return true;
}

}  // namespace

// What a transfer needs of its URL's scheme and authority, parsed.
struct OriginCache::Parsed {
  std::string text;  // the URL's start up to its path, as written
  LocalTransfer::Origin origin;
  std::string hostAndPort;  // for a plain HTTP proxy's absolute target
  std::string proxy;        // the proxy for this origin, or ""
  // libcurl's own parse of `text`, made at the second request to it; null
  // when libcurl refused it or it holds a "%".
  std::shared_ptr<CURLU> curlURL;
  bool curlURLTried = false;
};

OriginCache::OriginCache() = default;
OriginCache::~OriginCache() = default;

LocalTransfer::~LocalTransfer() { curl_slist_free_all(headerList_); }

std::string LocalTransfer::prefix() const {
  if (request_ == nullptr) return "";
  return operationName(std::string_view(request_->method).substr(0, kMaxQuotedBytes)) + " " + quoted(request_->url) +
         ": ";
}

Result<> LocalTransfer::prepare(CURL* h, const LocalRequest& request, std::chrono::milliseconds timeout,
                                OriginCache* origins) {
  request_ = &request;
  const std::string method = request.method.empty() ? "GET" : request.method;
  URLParts parts;  // libcurl copies its texts; the parsed origin the transfer keeps
  if (auto valid = checkRequest(method, parts, origins); !valid) return valid;
  if (auto set = setTransportOptions(h, parts, timeout); !set) return set;
  if (auto set = setTargetOptions(h, parts); !set) return set;
  if (auto set = setMethodOptions(h, method); !set) return set;
  return setHeaderList(h);
}

Result<> LocalTransfer::checkRequest(const std::string& method, URLParts& parts, OriginCache* origins) {
  const LocalRequest& request = *request_;
  if (auto valid = checkMethod(method); !valid) return fail(valid.error());
  if (auto valid = checkHeaderFields(request.headers); !valid) return fail(prefix() + valid.error().message());
  // The query goes to the target byte for byte, so only the part before it
  // is held to the strict URL grammar; the query may hold anything that can
  // stand on a request line.
  const auto question = request.url.find('?');
  parts.base.assign(request.url, 0, question);
  const std::string_view base = parts.base;
  OriginCache::Parsed* lastOrigin = origins != nullptr ? origins->last_.get() : nullptr;
  if (lastOrigin && base.starts_with(lastOrigin->text) && isPlainPath(base.substr(lastOrigin->text.size()))) {
    parts.target = base.substr(lastOrigin->text.size());
    origin_ = lastOrigin->origin;
    parts.hostAndPort = lastOrigin->hostAndPort;
    parts.proxy = lastOrigin->proxy;
    if (!lastOrigin->curlURLTried) {
      lastOrigin->curlURL = parseForCurl(lastOrigin->text);
      lastOrigin->curlURLTried = true;
    }
    // libcurl would refuse the whole text: it gets it, and says so.
    if (base.size() <= kMaxClientTextBytes) parts.curlURL = lastOrigin->curlURL;
  } else {
    auto url = boost::urls::parse_uri(base);
    if (!url) return fail("parse " + quoted(request.url) + ": invalid URL (" + url.error().message() + ")");
    const std::string scheme = lowerASCII(url->scheme());
    if (scheme != "http" && scheme != "https") return fail(prefix() + "unsupported protocol scheme " + quoted(scheme));
    parts.target = url->encoded_path();
    origin_ = {scheme, lowerASCII(url->encoded_host()),
               url->has_port() ? std::string(url->port()) : Origin::defaultPort(scheme)};
    parts.hostAndPort = url->encoded_host_and_port();
    // The variables are read once per process, so an origin's proxy is too.
    parts.proxy = ProxyEnv::process().proxyFor(scheme, url->host_address(), origin_.port);
    // Kept for the next URLs only when what comes before the path is exactly
    // scheme and authority: after an authority, a "/" can only start the path.
    if (origins != nullptr && url->has_authority() && !url->has_fragment() && base.ends_with(parts.target)) {
      origins->last_ = std::make_unique<OriginCache::Parsed>(
          OriginCache::Parsed{std::string(base.substr(0, base.size() - parts.target.size())), origin_,
                              parts.hostAndPort, parts.proxy, nullptr, false});
    }
  }
  if (parts.target.empty()) parts.target = "/";
  if (question != std::string::npos) {
    const std::string_view query = std::string_view(request.url).substr(question + 1);
    for (const char ch : query) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c == 0x7f) {
        return fail("parse " + quoted(request.url) + ": invalid control character or blank in URL query");
      }
    }
    parts.target.push_back('?');
    parts.target.append(query);
  }
  return {};
}

Result<> LocalTransfer::setTransportOptions(CURL* h, const URLParts& parts, std::chrono::milliseconds timeout) {
  curl_easy_setopt(h, CURLOPT_PRIVATE, this);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer_);
  if (parts.curlURL) {
    // The origin as libcurl parsed it before, instead of the text it would
    // parse again: the request line's target, set below, is all libcurl
    // would take from the path. Without a text URL libcurl writes this one
    // out. It reads the parse again when it retries on a new connection, so
    // the transfer keeps it alive.
    curl_easy_setopt(h, CURLOPT_URL, nullptr);
    curl_easy_setopt(h, CURLOPT_CURLU, parts.curlURL.get());
    curlURL_ = parts.curlURL;
  } else {
    curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
    // libcurl refuses texts longer than 8,000,000 bytes: the request must not
    // go out with a default in their place.
    if (const CURLcode rc = curl_easy_setopt(h, CURLOPT_URL, parts.base.c_str()); rc != CURLE_OK) {
      return fail(prefix() + curl_easy_strerror(rc));
    }
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path is sent exactly as built
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_SSLVERSION,
                   static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
  certificateCheck_ = std::make_shared<PeerCertificateCheck>();
  certificateCheck_->trusted = request_->trustedCertificate;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, this);
  if (request_->trustedCertificate) {
    // The digest takes the place of libcurl's chain and name checks. These
    // three options are also among what libcurl compares before it reuses a
    // connection or resumes a TLS session, so a connection verified by the
    // roots never serves a request that trusts a digest, nor the reverse.
    // Two different digests look alike to libcurl: the owners of the
    // connections keep them apart (one digest per forwarding loop, per idle
    // handle of a client). No session is resumed: a resumed handshake sees
    // no certificate.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  } else {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  }
  // Only an HTTPS target's handshake reads the roots (a proxy's has options
  // of its own); a handle last used for HTTPS keeps them, unread, meanwhile.
  if (origin_.scheme == "https") trustMachineRoots(h);
  return {};
}

Result<> LocalTransfer::setTargetOptions(CURL* h, URLParts& parts) {
  const std::string& scheme = origin_.scheme;
  const std::string& proxy = parts.proxy;
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" also stops libcurl reading the environment
  // The proxy rules above decide alone. Left to itself libcurl would read
  // no_proxy/NO_PROXY again at every connection, lower case first where the
  // rules take upper case first: when the two disagree it would drop the
  // proxy chosen here and send the proxy's absolute-form request line
  // straight to the target. An empty list also spares those lookups.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  // The request line's target as built, instead of libcurl's reading of the
  // URL (which would refuse or cut some queries). A plain HTTP request through
  // a proxy names the whole URL; HTTPS goes through a tunnel in origin form.
  if (!proxy.empty() && scheme == "http") parts.target.insert(0, scheme + "://" + parts.hostAndPort);
  if (const CURLcode rc = curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, parts.target.c_str()); rc != CURLE_OK) {
    return fail(prefix() + curl_easy_strerror(rc));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, bodyCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  return {};
}

Result<> LocalTransfer::setMethodOptions(CURL* h, const std::string& method) {
  // Each option here is set for every request, to the request's value or
  // libcurl's default, since the handle may still hold the last request's.
  // HTTPGET comes first: it undoes the method that POSTFIELDS or NOBODY set.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  const bool isHead = method == "HEAD";
  if (isHead) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!request_->body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_->body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_->body.data());
  }
  const bool custom = method != "GET" || !request_->body.empty();
  if (const CURLcode rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom ? method.c_str() : nullptr);
      rc != CURLE_OK) {
    return fail(prefix() + curl_easy_strerror(rc));
  }

  askedForGzip_ = !hasHeader(request_->headers, "Accept-Encoding") && !hasHeader(request_->headers, "Range") && !isHead;
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, askedForGzip_ ? "gzip" : nullptr);
  // libcurl's default wait, set again because a reused handle keeps what it was given.
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  return {};
}

Result<> LocalTransfer::setHeaderList(CURL* h) {
  // curl_slist_append walks the whole list to find its end, so each line is
  // appended after the last one directly: a request with many thousands of
  // header values would otherwise take time in the square of their count.
  curl_slist* last = nullptr;
  bool listComplete = true;
  const auto addLine = [&](const std::string& line) {
    curl_slist* added = curl_slist_append(last, line.c_str());
    if (added == nullptr) {
      listComplete = false;
      return;
    }
    if (last == nullptr) {
      headerList_ = last = added;
    } else {
      last = last->next;
    }
  };
  // libcurl adds Accept, Expect and (with a body) a form Content-Type of its
  // own: suppress them unless the request names them itself.
  for (const char* own : {"Accept", "Expect", "Content-Type"}) {
    if (!hasHeader(request_->headers, own)) addLine(std::string(own) + ":");
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT,
                   hasHeader(request_->headers, "User-Agent")
                       ? nullptr
                       : ("Vortlin-Links-Agent/" + std::string(kAgentVersion)).c_str());
  std::string line;
  for (const auto& [name, values] : request_->headers) {
    for (const auto& value : values) {
      // "Name:" would remove the header; "Name;" sends it with an empty value.
      line.assign(name);
      if (value.empty()) {
        line.push_back(';');
      } else {
        line.append(": ").append(value);
      }
      addLine(line);
    }
  }
  if (!listComplete) return fail(prefix() + curl_easy_strerror(CURLE_OUT_OF_MEMORY));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList_);
  return {};
}

CURLcode LocalTransfer::sslContextCallback(CURL*, void* sslContext, void* self) {
  const bool attached = attachPeerCertificateCheck(static_cast<SSL_CTX*>(sslContext),
                                                   static_cast<LocalTransfer*>(self)->certificateCheck_);
  return attached ? CURLE_OK : CURLE_OUT_OF_MEMORY;
}

}  // namespace vortlin
