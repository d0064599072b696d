// The one record of the gateway protocol, carried in every frame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vortlin {

// Header name -> values in order. std::map orders names by bytes, which is the
// order in which they are written.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct message {
  std::string Type;       // "type": always written
  std::string RequestID;  // "request_id"
  std::string AgentID;    // "agent_id"
  std::string Subdomain;  // "subdomain"
  std::string Token;      // "token"
  std::string Method;     // "method"
  std::string Path;       // "path"
  HeaderMap Headers;      // "headers"
  std::string Body;       // "body": standard Base64 text
  std::int64_t StatusCode = 0;  // "status_code"
  std::string Error;      // "error"

  bool operator==(const message&) const = default;
};

}  // namespace vortlin
