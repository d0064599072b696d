// The bytes of one admin reply on an HTTP/1.x connection. Pure; safe from
// any thread.
#pragma once

#include <chrono>
#include <string>

#include "admin/http_message.h"

namespace vortlin::admin {

// How the connection carries the reply.
struct ReplyFraming {
  unsigned version = 11;  // of the request: 10 answers "HTTP/1.0", else "HTTP/1.1"
  bool headOnly = false;  // a HEAD request: headers as for GET, no body
  bool keepAlive = true;  // the connection stays open after the reply
};

// Status line, headers and body of `res`. The reply's own Content-Length and
// Connection headers are dropped: the server frames every reply itself
// (Content-Length whenever the status allows a body; "Connection: close" on
// HTTP/1.1 when the connection ends, "keep-alive" on HTTP/1.0 when it stays).
// Each of `replyHeaders` is added unless `res` sets that name itself, and a
// Date header for `now` unless `res` has one.
std::string responseText(const HttpResponse& res, ReplyFraming framing, const HeaderList& replyHeaders,
                         std::chrono::system_clock::time_point now);

}  // namespace vortlin::admin
