// The request target of an HTTP/1.x request line split into what the router
// needs. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortlin::admin {

struct ParsedTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after the first "?", still encoded
  std::string host;      // authority of an absolute target, without user info
};

// Splits a request target. Origin form ("/p?q"), absolute form
// ("http://h/p?q") and, for CONNECT, authority form ("h:443", all of it in
// `host`). nullopt for an empty target, a target that is none of these, or
// a path with a malformed "%" escape.
std::optional<ParsedTarget> parseTarget(std::string_view target, std::string_view method);

}  // namespace vortlin::admin
