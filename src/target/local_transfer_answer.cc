// The answer of a LocalTransfer as libcurl delivers it (target/local_transfer.h):
// the status and headers from the header callback, the body from the body
// callback within its cap, and the outcome with its error text.

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/size_text.h"
#include "target/header_names.h"
#include "target/local_transfer.h"
#include "target/peer_certificate_check.h"

namespace vortlin {
namespace {

// `value` ("http://127.0.0.1:8080/docs/") in path-absolute form ("/docs/")
// when its scheme, host and port are exactly `origin` (a missing port being
// the scheme's default); nothing for any other value.
std::optional<std::string> pathAtOrigin(std::string_view value, const LocalTransfer::Origin& origin) {
  const auto sep = value.find("://");
  if (sep == std::string_view::npos || !equalsIgnoreCaseASCII(value.substr(0, sep), origin.scheme)) return std::nullopt;
  const std::string_view rest = value.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  auto authority = boost::urls::parse_authority(rest.substr(0, end));
  if (!authority || authority->has_userinfo()) return std::nullopt;
  if (lowerASCII(authority->encoded_host()) != origin.host) return std::nullopt;
  const std::string port =
      authority->has_port() ? std::string(authority->port()) : LocalTransfer::Origin::defaultPort(origin.scheme);
  if (port != origin.port) return std::nullopt;
  std::string path(end == std::string_view::npos ? std::string_view() : rest.substr(end));
  if (path.empty() || path.front() != '/') path.insert(0, "/");
  return path;
}

}  // namespace

Result<LocalResponse> LocalTransfer::finish(CURL* h, CURLcode rc) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Nothing the handle keeps may point into this transfer or its request.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  if (capReached_) return fail(prefix() + "response body exceeds " + sizeText(request_->maxBodyBytes));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && stoppedOnPurpose_)) {
    if (certificateCheck_ && certificateCheck_->presented &&
        (certificateCheck_->refused || rc == CURLE_PEER_FAILED_VERIFICATION)) {
      untrusted_ = certificateCheck_->presented;
    }
    if (certificateCheck_ && certificateCheck_->refused) {
      return fail(prefix() + "SSL certificate problem: the certificate's SHA-256 fingerprint " +
                  formatTLSFingerprint(*certificateCheck_->presented) + " is not the trusted one");
    }
    return fail(prefix() + (errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(rc)));
  }
  response_.status = status;
  if (!bodyStarted_) adjustHeaders();
  return std::move(response_);
}

bool LocalTransfer::onBodyStart(std::int64_t, HeaderMap&, std::size_t announcedBytes) {
  // One allocation for the body instead of repeated growth (and copies) of a large one.
  response_.body.reserve(announcedBytes);
  return true;
}

void LocalTransfer::adjustHeaders() {
  if (request_->pathAbsoluteRedirects) {
    for (const char* name : {"Location", "Content-Location"}) {
      if (auto it = response_.headers.find(name); it != response_.headers.end()) {
        for (auto& value : it->second) {
          if (auto local = pathAtOrigin(value, origin_)) value = std::move(*local);
        }
      }
    }
  }
  if (!askedForGzip_) return;
  // libcurl decoded the body: the encoding and length no longer describe it.
  auto enc = response_.headers.find("Content-Encoding");
  if (enc != response_.headers.end() && !enc->second.empty() &&
      !equalsIgnoreCaseASCII(enc->second.front(), "identity")) {
    response_.headers.erase(enc);
    response_.headers.erase("Content-Length");
  }
}

std::size_t LocalTransfer::headerCallback(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<LocalTransfer*>(self);
  const std::size_t n = size * count;
  // Trailers of a chunked answer arrive after the body: the headers sent on are those before it.
  if (t.bodyStarted_) return n;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {  // a new answer (after 1xx or a proxy's CONNECT answer)
    t.response_.headers.clear();
    t.lastHeader_.clear();
    t.announcedBytes_ = 0;
    const auto space = line.find(' ');
    t.response_.status =
        space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
    return n;
  }
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded line continues the header before it, joined with one blank.
    auto last = t.response_.headers.find(t.lastHeader_);
    if (last == t.response_.headers.end() || last->second.empty()) return n;
    const auto text = trimBlanks(line);
    if (!text.empty()) {
      std::string& value = last->second.back();
      if (!value.empty()) value.push_back(' ');
      value.append(text);
    }
    return n;
  }
  if (line.empty()) {
    // End of a header block. Interim 1xx answers are followed by the real one;
    // a caller that wants only the headers has them now.
    if (t.response_.status >= 200 && !t.request_->readBody) {
      t.stoppedOnPurpose_ = true;
      return 0;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return n;
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  std::string name = canonicalHeaderKey(line.substr(0, colon));
  // The framing of the local hop: libcurl has undone it, the body is whole.
  if (name == "Transfer-Encoding" || name == "Trailer") {
    t.lastHeader_.clear();
    return n;
  }
  if (name == "Content-Length") {
    const unsigned long long announced = std::strtoull(std::string(value).c_str(), nullptr, 10);
    t.announcedBytes_ = static_cast<std::size_t>(std::min<unsigned long long>(announced, t.request_->maxBodyBytes));
  }
  t.response_.headers[name].emplace_back(value);
  t.lastHeader_ = std::move(name);
  return n;
}

std::size_t LocalTransfer::bodyCallback(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<LocalTransfer*>(self);
  const std::size_t n = size * count;
  if (!t.request_->readBody) {
    t.stoppedOnPurpose_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.bodyStarted_) {
    t.bodyStarted_ = true;
    t.adjustHeaders();
    // A body libcurl decodes is larger than announced: reserve nothing.
    const bool decoded = t.response_.headers.count("Content-Length") == 0;
    if (!t.onBodyStart(t.response_.status, t.response_.headers, decoded ? 0 : t.announcedBytes_)) {
      return CURL_WRITEFUNC_ERROR;
    }
  }
  const std::size_t room = t.request_->maxBodyBytes - t.bodyBytes_;
  if (n > room) {
    // The bytes up to the cap are counted, but the transfer ends with an
    // error: never a short answer that looks whole.
    if (t.onBody(std::string_view(data, room))) t.bodyBytes_ += room;
    t.capReached_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (!t.onBody(std::string_view(data, n))) return CURL_WRITEFUNC_ERROR;
  t.bodyBytes_ += n;
  return n;
}

}  // namespace vortlin
