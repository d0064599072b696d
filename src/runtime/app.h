// The one shared object of a running agent: the live configuration, the
// status table (one TunnelStatus per configured subdomain) and the restart
// mailbox. Thread-safe: every method may be called from any thread. The
// reader-writer lock is never held during I/O and no other lock is taken while
// it is held. Configuration changes (updateConfig, changeIdentity) are
// serialised with each other from reading the current configuration to the
// swap, so the file and the live configuration always hold the same winner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/one_slot_mailbox.h"
#include "config/config.h"
#include "json/writer.h"
#include "runtime/traffic.h"

namespace vortlin {

struct TunnelStatus {
  std::string Name;                                                  // "name"
  std::string Subdomain;                                             // "subdomain"
  std::string PublicURL;                                             // "public_url"
  std::string LocalURL;                                              // "local_url"
  bool Enabled = false;                                              // "enabled"
  bool Connected = false;                                            // "connected"
  bool LocalReachable = false;                                       // "local_reachable"
  std::optional<std::chrono::system_clock::time_point> ConnectedAt;  // "connected_at", omitted when none
  std::string LastError;                                             // "last_error", omitted when empty
  std::string LastLocalError;                                        // "last_local_error", omitted when empty

  bool operator==(const TunnelStatus&) const = default;
};

struct Status {
  std::string Version;                // "version"
  std::string AgentID;                // "agent_id"
  std::string Name;                   // "name"
  std::vector<TunnelStatus> Tunnels;  // "tunnels": null when empty
};

void writeTunnelStatus(json::Writer& w, const TunnelStatus& s);
void writeStatus(json::Writer& w, const Status& s);

// Why an identity change failed: the admin API answers these differently.
enum class IdentityFailure { Invalid, SaveFailed };
struct IdentityError {
  IdentityFailure kind;
  Error error;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // newApp: holds the configuration as given and builds the status table.
  static std::shared_ptr<App> newApp(std::string configPath, Config cfg);

  const std::string& configPath() const noexcept { return configPath_; }

  // A copy of the live configuration (read lock).
  Config config() const;
  // The status document (read lock).
  Status snapshot() const;
  // Rebuilds the table from the configured tunnels, keeping live fields (write lock).
  void rebuildStatus();
  // Runs fn on a copy of the entry for `sub` (empty when none) and stores it,
  // all under the write lock. fn must only assign fields; it must not call back
  // into the App.
  void setStatus(const std::string& sub, const std::function<void(TunnelStatus&)>& fn);
  // As setStatus, for the connection fields written by a tunnel manager of
  // generation `generation`. The entry remembers the newest generation that
  // wrote its connection fields; an update from an older one is dropped, so
  // the late end-of-run update of an ended generation cannot mark a newer
  // generation's connection as disconnected. Updates of one generation (two
  // tunnels sharing a subdomain) all land. Returns whether fn ran.
  bool setConnectionStatus(const std::string& sub, std::uint64_t generation,
                           const std::function<void(TunnelStatus&)>& fn);
  // A generation number larger than every one handed out before by this App.
  std::uint64_t nextGeneration() noexcept { return ++generations_; }
  // Takes Name and Tunnels from c; normalises, validates, refuses a list
  // without tunnels as the next start would (requireTunnels), saves, swaps,
  // rebuilds the table and requests a restart. The swap and the rebuild are
  // one critical section, so no reader sees the new configuration with the
  // old table. On an error nothing changed and no restart was requested.
  Result<> updateConfig(Config c);
  // Sets agent id and token (already trimmed/lower-cased by the caller) on the
  // current configuration, validates, saves, swaps, requests a restart. The
  // status table is not rebuilt.
  std::expected<void, IdentityError> changeIdentity(std::string agentID, std::string token);
  // Never waits; merges with a pending request.
  void requestRestart();
  // The tunnels' traffic (request activity, counters); lives as long as the
  // App. Not guarded by mu_: it has its own locks.
  Traffic& traffic() const noexcept { return *traffic_; }
  // The supervisor's side of the restart mailbox: waits for a request or stop.
  // True when a request was taken.
  bool takeRestart(std::stop_token stop);

 private:
  App(std::string configPath, Config cfg);

  struct Entry {
    TunnelStatus status;
    // Newest generation that wrote the connection fields; 0 when none.
    std::uint64_t connectionGeneration = 0;
  };

  // REQUIRES: mu_ held for writing.
  void rebuildStatusLocked();

  const std::string configPath_;
  mutable std::shared_mutex mu_;
  Config cfg_;                                     // guarded by mu_
  std::unordered_map<std::string, Entry> status_;  // guarded by mu_
  std::mutex changeMu_;  // serialises configuration changes; taken before mu_, never while holding it
  OneSlotMailbox<Signal> restart_;
  const std::shared_ptr<Traffic> traffic_ = Traffic::create();
  std::atomic<std::uint64_t> generations_{0};
};

}  // namespace vortlin
