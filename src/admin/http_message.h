// Plain request and response values passed between the admin HTTP server's
// connection code (I/O thread) and the handlers (worker threads). Copies are
// independent; nothing here is shared or synchronised.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ascii.h"

namespace vortlin::admin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;     // exactly as sent ("GET", "get" and "HEAD" all differ)
  std::string target;     // the request target as sent
  std::string path;       // percent-decoded path, without the query
  std::string rawQuery;   // after the first "?", still encoded; empty when none
  std::string host;       // the Host header, or the authority of an absolute target
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  HeaderList headers;     // in the order received
  std::string peer;       // the client's address ("127.0.0.1:50412"), for log lines; may be empty
  // At most the route's body limit. bodyTooLarge tells that the client sent
  // more than that; the connection is then closed after the reply.
  std::string body;
  bool bodyTooLarge = false;

  // The first value of header `name` (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // Every value of header `name`, in order.
  std::vector<std::string_view> headerValues(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
  // Close the connection after sending this reply.
  bool close = false;

  // Replaces every header `name` with one of the given value.
  void setHeader(std::string_view name, std::string value);
  void removeHeader(std::string_view name);
  std::optional<std::string_view> header(std::string_view name) const;
};

// The standard reason phrase of a status code ("Moved Permanently").
std::string_view statusText(int status);

}  // namespace vortlin::admin
