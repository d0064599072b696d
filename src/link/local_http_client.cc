#include "link/local_http_client.h"

#include <curl/curl.h>
#include <openssl/x509.h>

#include <boost/url/parse.hpp>
#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "build_constants.h"
#include "link/header_names.h"
#include "link/proxy_env.h"

namespace vortlin {
namespace {

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kIdleConnectionSeconds = 90;
// Each idle handle keeps its live connection to the target; as many as the
// idle connections a transport keeps in all, so a steady load never closes
// and reopens connections between requests.
constexpr std::size_t kMaxIdleHandles = 100;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool hasHeader(const HeaderMap& headers, std::string_view name) {
  for (const auto& [key, values] : headers) {
    if (lower(key) == lower(name)) return true;
  }
  return false;
}

// "GET" -> "Get", the way the error texts name the operation.
std::string operationName(std::string_view method) {
  std::string out = lower(method.empty() ? "GET" : method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// OpenSSL's default trust locations, which honour SSL_CERT_FILE and
// SSL_CERT_DIR; libcurl would otherwise use its own compiled-in bundle.
[[maybe_unused]] std::pair<std::string, std::string> trustLocations() {
  const char* file = std::getenv(X509_get_default_cert_file_env());
  const char* dir = std::getenv(X509_get_default_cert_dir_env());
  return {file != nullptr && *file != '\0' ? file : X509_get_default_cert_file(),
          dir != nullptr && *dir != '\0' ? dir : X509_get_default_cert_dir()};
}

struct Transfer {
  const LocalRequest* request = nullptr;
  LocalResponse response;
  bool headersDone = false;
  bool stoppedOnPurpose = false;  // cap reached or headers-only: not an error
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new response (after 1xx or a proxy's CONNECT answer)
    t.response.headers.clear();
    const auto space = line.find(' ');
    t.response.status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    // End of a header block. Interim 1xx answers are followed by the real one;
    // a caller that wants only the headers has them now.
    if (t.response.status >= 200 && !t.request->readBody) {
      t.stoppedOnPurpose = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  std::string name = canonicalHeaderKey(line.substr(0, colon));
  if (name == "Content-Length" && t.request->readBody && t.response.status >= 200) {
    // One allocation for the body instead of repeated growth (and copies) of a large one.
    const unsigned long long announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
    t.response.body.reserve(static_cast<std::size_t>(std::min<unsigned long long>(announced, t.request->maxBodyBytes)));
  }
  t.response.headers[std::move(name)].emplace_back(value);
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.request->readBody) {
    t.stoppedOnPurpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const std::size_t room = t.request->maxBodyBytes - t.response.body.size();
  if (n > room) {
    t.response.body.append(data, room);
    t.stoppedOnPurpose = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t.response.body.append(data, n);
  return n;
}

class CurlClient final : public LocalHTTPClient {
 public:
  explicit CurlClient(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

  ~CurlClient() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  Result<LocalResponse> send(const LocalRequest& request) override {
    const std::string method = request.method.empty() ? "GET" : request.method;
    const std::string prefix = operationName(method) + " " + quoted(request.url) + ": ";
    if (!isHTTPToken(method)) return fail("invalid HTTP method " + quoted(method));
    for (const auto& [name, values] : request.headers) {
      if (!isHTTPToken(name)) return fail(prefix + "invalid header field name " + quoted(name));
      for (const auto& value : values) {
        if (hasLineBreakOrNul(value)) return fail(prefix + "invalid header field value for " + quoted(name));
      }
    }
    auto url = boost::urls::parse_uri(request.url);
    if (!url) return fail("parse " + quoted(request.url) + ": invalid URL (" + url.error().message() + ")");
    const std::string scheme = lower(url->scheme());
    if (scheme != "http" && scheme != "https") return fail(prefix + "unsupported protocol scheme " + quoted(scheme));

    CURL* h = take();
    if (h == nullptr) return fail(prefix + "cannot create an HTTP transfer");
    Transfer t;
    t.request = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path is sent exactly as built
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // The machine's roots are the Windows certificate store; a file or
    // folder named in the environment is trusted as well.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    if (const char* f = std::getenv(X509_get_default_cert_file_env()); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
    if (const char* d = std::getenv(X509_get_default_cert_dir_env()); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
#else
    const auto [caFile, caDir] = trustLocations();
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
#endif
    const std::string proxy = ProxyEnv::process().proxyFor(scheme, url->host_address(),
                                                          url->has_port() ? std::string(url->port())
                                                          : scheme == "https" ? "443" : "80");
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" also stops libcurl reading the environment
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

    const bool isHead = method == "HEAD";
    if (isHead) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!request.body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "GET" || !request.body.empty()) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());

    const bool askGzip = !hasHeader(request.headers, "Accept-Encoding") && !hasHeader(request.headers, "Range") && !isHead;
    if (askGzip) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (hasHeader(request.headers, "Expect")) curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);

    // libcurl adds Accept, Expect and (with a body) a form Content-Type of its
    // own: suppress them unless the request names them itself.
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
      if (!hasHeader(request.headers, own)) headers = curl_slist_append(headers, (std::string(own) + ":").c_str());
    }
    if (!hasHeader(request.headers, "User-Agent")) {
      curl_easy_setopt(h, CURLOPT_USERAGENT, ("Vortlin-Links-Agent/" + std::string(agentVersion)).c_str());
    }
    for (const auto& [name, values] : request.headers) {
      for (const auto& value : values) {
        // "Name:" would remove the header; "Name;" sends it with an empty value.
        headers = curl_slist_append(headers, (value.empty() ? name + ";" : name + ": " + value).c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    const std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    release(h);

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.stoppedOnPurpose)) return fail(prefix + cause);
    t.response.status = status;
    if (askGzip) {
      // libcurl decoded the body: the encoding and length no longer describe it.
      auto enc = t.response.headers.find("Content-Encoding");
      if (enc != t.response.headers.end() && !enc->second.empty() && lower(enc->second.front()) != "identity") {
        t.response.headers.erase(enc);
        t.response.headers.erase("Content-Length");
      }
    }
    return std::move(t.response);
  }

 private:
  CURL* take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle goes back to the pool with its live connections (libcurl has
  // already closed any connection that a failed or cut transfer left unusable).
  void release(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

  const std::chrono::milliseconds timeout_;
  std::mutex mu_;
  std::vector<CURL*> idle_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<LocalHTTPClient> newLocalHTTPClient(std::string_view /*target*/, std::chrono::milliseconds timeout) {
  // libcurl takes the TLS server name from each request's URL, whose host is
  // always the target's own host: the same name the target text gives.
  return std::make_shared<CurlClient>(timeout);
}

}  // namespace vortlin
