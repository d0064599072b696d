#include "runtime/app.h"

#include <utility>

#include "build_constants.h"
#include "config/config_file.h"
#include "runtime/instant_text.h"

namespace vortlin {

void writeTunnelStatus(json::Writer& w, const TunnelStatus& s) {
  w.beginObject();
  w.key("name");
  w.string(s.Name);
  w.key("subdomain");
  w.string(s.Subdomain);
  w.key("public_url");
  w.string(s.PublicURL);
  w.key("local_url");
  w.string(s.LocalURL);
  w.key("enabled");
  w.boolean(s.Enabled);
  w.key("connected");
  w.boolean(s.Connected);
  w.key("local_reachable");
  w.boolean(s.LocalReachable);
  if (s.ConnectedAt) {
    w.key("connected_at");
    w.string(formatInstant(*s.ConnectedAt));
  }
  if (!s.LastError.empty()) {
    w.key("last_error");
    w.string(s.LastError);
  }
  if (!s.LastLocalError.empty()) {
    w.key("last_local_error");
    w.string(s.LastLocalError);
  }
  w.endObject();
}

void writeStatus(json::Writer& w, const Status& s) {
  w.beginObject();
  w.key("version");
  w.string(s.Version);
  w.key("agent_id");
  w.string(s.AgentID);
  w.key("name");
  w.string(s.Name);
  w.key("tunnels");
  if (s.Tunnels.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const TunnelStatus& t : s.Tunnels) writeTunnelStatus(w, t);
    w.endArray();
  }
  w.endObject();
}

App::App(std::string configPath, Config cfg) : configPath_(std::move(configPath)), cfg_(std::move(cfg)) {}

// The table is filled before the pointer is handed out, so a first snapshot() already lists the
// configured tunnels.
std::shared_ptr<App> App::newApp(std::string configPath, Config cfg) {
  std::shared_ptr<App> app(new App(std::move(configPath), std::move(cfg)));
  app->rebuildStatus();
  return app;
}

Config App::config() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

Status App::snapshot() const {
  Status s;
  s.Version = std::string(kAgentVersion);
  std::shared_lock lock(mu_);
  s.AgentID = cfg_.AgentID;
  s.Name = cfg_.Name;
  s.Tunnels.reserve(cfg_.Tunnels.size());
  // Walks the configuration because the map has no order. Entries created by setStatus() for a
  // subdomain that is not configured stay out, and two tunnels sharing a subdomain show the same
  // entry twice.
  for (const TunnelConfig& t : cfg_.Tunnels) {
    auto it = status_.find(t.Subdomain);
    if (it != status_.end()) s.Tunnels.push_back(it->second.status);
  }
  return s;
}

void App::rebuildStatus() {
  std::unique_lock lock(mu_);
  rebuildStatusLocked();
}

// Building a new map drops the entries of subdomains no longer configured. A surviving entry is
// copied whole, including its connectionGeneration, so a late update from an older generation is
// still refused after a rebuild.
void App::rebuildStatusLocked() {
  std::unordered_map<std::string, Entry> fresh;
  for (const TunnelConfig& t : cfg_.Tunnels) {
    Entry e;
    if (auto old = status_.find(t.Subdomain); old != status_.end()) e = old->second;
    e.status.Name = t.Name;
    e.status.Subdomain = t.Subdomain;
    e.status.Enabled = t.Enabled;
    e.status.PublicURL = publicURL(t);
    e.status.LocalURL = localURL(t);
    // Several tunnels sharing a subdomain: each starts from the old entry and
    // the last one in list order is kept.
    fresh.insert_or_assign(t.Subdomain, std::move(e));
  }
  status_ = std::move(fresh);
}

void App::setStatus(const std::string& sub, const std::function<void(TunnelStatus&)>& fn) {
  std::unique_lock lock(mu_);
  Entry& e = status_[sub];
  // Editing a copy means that an fn that throws leaves the stored status untouched.
  TunnelStatus copy = e.status;
  fn(copy);
  e.status = std::move(copy);
}

bool App::setConnectionStatus(const std::string& sub, std::uint64_t generation,
                              const std::function<void(TunnelStatus&)>& fn) {
  std::unique_lock lock(mu_);
  Entry& e = status_[sub];
  // With 3 stored, an update from 2 is dropped while 3 and 4 pass. The number is raised only after
  // fn has returned, so a throwing fn does not advance it.
  if (generation < e.connectionGeneration) return false;
  TunnelStatus copy = e.status;
  fn(copy);
  e.status = std::move(copy);
  e.connectionGeneration = generation;
  return true;
}

Result<> App::updateConfig(Config c) {
  // Held to the end, so no other change can slip in between reading the current configuration and
  // the swap. mu_ is taken only briefly inside, so readers do not wait for the disk.
  std::lock_guard change(changeMu_);
  const Config cur = config();
  Config next = std::move(c);
  // Whatever the caller put in these fields is overwritten with the current values.
  next.AgentID = cur.AgentID;
  next.Server = cur.Server;
  next.ServerName = cur.ServerName;
  next.Token = cur.Token;
  next.AdminListen = cur.AdminListen;
  next.TLS = cur.TLS;
  // Done before validation, so the checked text is exactly what gets saved.
  for (TunnelConfig& t : next.Tunnels) {
    t.Subdomain = normalizeSubdomain(t.Subdomain);
    t.LocalHost = std::string(trimSpace(t.LocalHost));
  }
  if (auto valid = validate(next); !valid) return valid;
  if (auto startable = requireTunnels(next); !startable) return startable;
  // Saving comes before the swap: a failed write leaves the live configuration as it was.
  if (auto saved = saveConfig(configPath_, next); !saved) return saved;
  {
    std::unique_lock lock(mu_);
    cfg_ = std::move(next);
    rebuildStatusLocked();
  }
  // Requested after the swap, so whoever takes the request reads the new configuration.
  requestRestart();
  return {};
}

// Unlike updateConfig(), this accepts a configuration without tunnels. The table can stay as it is
// because its URLs are built from the tunnel entries alone, and snapshot() reads the agent id from
// the configuration.
std::expected<void, IdentityError> App::changeIdentity(std::string agentID, std::string token) {
  std::lock_guard change(changeMu_);
  Config next = config();
  next.AgentID = std::move(agentID);
  next.Token = std::move(token);
  if (auto valid = validate(next); !valid) {
    return std::unexpected(IdentityError{IdentityFailure::Invalid, std::move(valid.error())});
  }
  if (auto saved = saveConfig(configPath_, next); !saved) {
    return std::unexpected(IdentityError{IdentityFailure::SaveFailed, std::move(saved.error())});
  }
  {
    std::unique_lock lock(mu_);
    cfg_ = std::move(next);
  }
  requestRestart();
  return {};
}

void App::requestRestart() { restart_.put(Signal{}); }

bool App::takeRestart(std::stop_token stop) { return restart_.take(std::move(stop)).has_value(); }

}  // namespace vortlin
