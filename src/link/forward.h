// The relayed request as a request to the tunnel's local target: the body
// decoded, the local URL built from the relayed path, the headers checked.
// The transfers themselves run in the forwarding loop.
#pragma once

#include <cstddef>

#include "base/error.h"
#include "link/message.h"
#include "target/local_http_client.h"
#include "target/local_target.h"

namespace vortlin {

// The response body cap; a longer answer is refused, never relayed cut short.
inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;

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
