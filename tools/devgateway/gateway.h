// A small real gateway for development, tests, the demo and benchmarks.
// Agents connect (TLS or plain TCP), register a subdomain with their agent id
// and token, and receive "request" frames; public HTTP callers are routed by
// the first label of Host to the registered tunnel and answered from its
// "response" frame (502 with the error text on an error response or a lost
// connection, 404 for an unknown subdomain).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "link_server/listener.h"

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

class AgentSession;

// Thread-safe. The gateway runs until the process ends.
class Gateway {
 public:
  explicit Gateway(Options options);
  ~Gateway();

  // Binds both listeners; afterwards the addresses are known.
  Result<> listen();
  std::string agentsAddress() const;
  std::string publicAddress() const;
  // Serves agents and public callers on their own threads; returns at once,
  // failing when a thread cannot be started.
  Result<> start();

  // Registration bookkeeping, used by the agent sessions.
  Result<> claim(const std::string& subdomain, const std::shared_ptr<AgentSession>& session);
  void release(const std::string& subdomain, const AgentSession* session);
  std::shared_ptr<AgentSession> find(const std::string& subdomain);
  const Options& options() const { return options_; }
  std::string nextRequestID();

 private:
  void acceptAgents();
  void acceptPublic();

  Options options_;
  std::shared_ptr<TLSServerContext> tls_;
  std::unique_ptr<Listener> agents_;
  struct PublicListener;
  std::unique_ptr<PublicListener> public_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<AgentSession>> tunnels_;  // guarded by mu_
  std::atomic<std::uint64_t> requestCounter_{0};
  std::string requestPrefix_;
};

}  // namespace vortlin::devgateway
