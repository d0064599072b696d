// A small real gateway for development, tests, the demo and benchmarks.
// Agents connect (TLS or plain TCP), register a subdomain with their agent id
// and token, and receive "request" frames; public HTTP callers are routed by
// the first label of Host to the registered tunnel and answered from its
// "response" frame (502 with the error text on an error response or a lost
// connection, 404 for an unknown subdomain).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin::devgateway {

struct Options {
  std::string agentsAddress = "127.0.0.1:7001";
  std::string publicAddress = "127.0.0.1:8000";
  // agent id -> token; when unset every pair is accepted.
  std::optional<std::map<std::string, std::string>> tokens;
  std::string certFile, keyFile;  // TLS 1.3 for agents when both are set
  // How long a public caller waits for the agent's response.
  std::chrono::milliseconds responseTimeout{std::chrono::seconds(120)};
};

// Parses the tokens file: one "agent_id token" pair per line; blank lines and
// lines starting with '#' are skipped.
Result<std::map<std::string, std::string>> parseTokens(std::string_view text);

// The frame's path for a public request target, as the public gateway
// writes it: the path percent-decoded, then "?" and the query exactly as
// received. Fails on a "%" not followed by two hexadecimal digits in the path.
Result<std::string> framePath(std::string_view target);

class Loop;

// Every connection, agents' and public callers' alike, is served by one
// event loop on one thread: a response frame is matched to the public
// connection waiting for it and written on the thread that read it, with no
// lock and no thread hand-over. The gateway runs until the process ends.
class Gateway {
 public:
  explicit Gateway(Options options);
  ~Gateway();

  // Binds both listeners; afterwards the addresses are known.
  Result<> listen();
  std::string agentsAddress() const;
  std::string publicAddress() const;
  // Starts the event loop's thread and returns at once, failing when the
  // thread cannot be started. REQUIRES: listen() succeeded.
  Result<> start();

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace vortlin::devgateway
