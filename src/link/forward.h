// Forwarding of relayed requests to the tunnel's local target: decode the
// request, build the local URL, send it with the run's HTTP client, and
// answer with exactly one "response" frame (status, headers and Base64 body,
// or an error text).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "link/local_http_client.h"
#include "link/message.h"
#include "link/tunnel_conn.h"

namespace vortlin {

// The response body cap; what lies beyond is dropped without notice.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

// The tunnel's local URL, parsed once per connection run and then only read.
struct LocalTarget {
  std::optional<boost::urls::url> url;
  std::string parseError;  // why `url` is empty: every request is answered with it

  static LocalTarget parse(std::string_view localURL);
};

// The URL to request for `path` ("/p?q"): the local path without trailing
// "/" followed by the path piece, percent-encoded (letters, digits and
// -_.~$&+,/:;=@ stay), then "?" and the query exactly as received, or the
// local URL's own query when `path` has no "?".
std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path);

// A reply before encoding: `reply` carries every field but the body, which
// is kept as raw bytes so that its Base64 text is written straight into the
// frame.
struct ForwardResult {
  message reply;
  std::string rawBody;
};

// Steps 1-8 of forwarding one request, without writing anything. A method
// that is not an HTTP token, or a header name/value with CR, LF or NUL, is
// answered with an error and nothing is sent; Host, Content-Length,
// Transfer-Encoding and Trailer from the request are not sent as given
// (Host becomes the local URL's host and port; the client frames the body).
ForwardResult forward(LocalHTTPClient& client, const LocalTarget& target, const message& request);

// The encoded frame body of a forwarding result.
std::string encodeReply(const ForwardResult& result);
// The same, written into `frame` (cleared first; its capacity is reused).
void encodeReplyInto(std::string& frame, const ForwardResult& result);

// The forwarding task: forward, then write the reply on `tc`; a failed write
// is disregarded. Runs on its own thread; returns once the write is done.
void process(std::shared_ptr<tunnelConn> tc, std::shared_ptr<LocalHTTPClient> client,
             std::shared_ptr<const LocalTarget> target, message m);

}  // namespace vortlin
