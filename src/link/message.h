// The one record of the gateway protocol, carried in every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "target/header_map.h"

namespace vortlin {

// What headers may take in one message: a request head with more could not
// be sent anyway (libcurl builds a request head of at most 1 MiB). Each name
// counts its length plus 4 bytes, each value its name's and its own length
// plus 4 ("Name: value" and a line break), so that many empty values or
// names count too, as they take memory all the same.
inline constexpr std::size_t kMaxHeaderBytes = 1024 * 1024;
inline std::size_t headerNameBytes(const std::string& name) { return name.size() + 4; }
inline std::size_t headerValueBytes(const std::string& name, const std::string& value) {
  return name.size() + value.size() + 4;
}

struct message {
  std::string Type;             // "type": always written
  std::string RequestID;        // "request_id"
  std::string AgentID;          // "agent_id"
  std::string Subdomain;        // "subdomain"
  std::string Token;            // "token"
  std::string Method;           // "method"
  std::string Path;             // "path"
  HeaderMap Headers;            // "headers"
  std::string Body;             // "body": standard Base64 text
  std::int64_t StatusCode = 0;  // "status_code"
  std::string Error;            // "error"
  // Not on the wire: the reader stopped keeping headers beyond
  // kMaxHeaderBytes, so `Headers` is incomplete and the request is refused.
  bool HeadersTooLarge = false;
  // Not on the wire: invalid UTF-8, replaced by U+FFFD (3 bytes for each bad
  // byte), made the texts longer than the frame they came in; the reader
  // stopped keeping them, so they are incomplete and a request is refused.
  bool TextsTooLarge = false;

  bool operator==(const message&) const = default;
};

}  // namespace vortlin
