// The relayed request as a request to the tunnel's local target: the body
// decoded, the local URL built from the relayed path, the headers checked.
// The transfers themselves run in the forwarding loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "link/local_http_client.h"
#include "link/message.h"

namespace vortlin {

// The response body cap; a longer answer is refused, never relayed cut short.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

// The tunnel's local URL, parsed once per connection run and then only read.
struct LocalTarget {
  std::optional<boost::urls::url> url;
  std::string parseError;  // why `url` is empty: every request is answered with it
  // The tunnel's trusted certificate digest, carried into every request. One
  // value per forwarding loop, whose transfers share their connections.
  std::optional<CertificateDigest> trustedCertificate;

  static LocalTarget parse(std::string_view localURL);
};

// The URL to request for `path` ("/p?q"): the local path without trailing
// "/" followed by the path piece, percent-encoded (letters, digits and
// -_.~$&+,/:;=@ stay), then "?" and the query exactly as received, or the
// local URL's own query when `path` has no "?".
std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path);
// The length of what buildTargetURL gives, without building it.
std::size_t targetURLLength(const boost::urls::url_view_base& local, std::string_view path);

// The longest text the HTTP client takes as a URL or method (libcurl's limit
// for any text it is given); a longer one is refused before it is copied or
// built.
inline constexpr std::size_t kMaxClientTextBytes = 8'000'000;

// Steps 2-5 of forwarding one relayed request: the local request for `m`, or
// the text of the error reply that refuses it ("invalid request body", the
// local URL's parse error, a method or header name that is not an HTTP
// token, a header value with CR, LF or NUL, headers beyond kMaxHeaderBytes,
// a URL or method longer than kMaxClientTextBytes), so that nothing unsafe is ever
// sent. A URL that does not parse is refused when the transfer is prepared
// (LocalTransfer::prepare), which parses it anyway. Host, Content-Length, Transfer-Encoding
// and Trailer from the gateway are not sent as given: Host becomes the local
// URL's host and port, and the client frames the body.
Result<LocalRequest> buildLocalRequest(const LocalTarget& target, const message& m);

}  // namespace vortlin
