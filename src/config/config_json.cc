#include "config/config_json.h"

#include <array>

#include "json/reader.h"

namespace vortlin {

namespace {

constexpr std::array<std::string_view, 6> tunnelKeys = {"name",       "subdomain", "local_host",
                                                        "local_port", "enabled",   "local_tls_fingerprint"};

constexpr std::array<std::string_view, 8> configKeys = {"name",  "agent_id",     "server", "server_name",
                                                        "token", "admin_listen", "tls",    "tunnels"};

}  // namespace

void writeTunnel(json::Writer& w, const TunnelConfig& tunnel) {
  w.beginObject();
  w.key("name");
  w.string(tunnel.Name);
  w.key("subdomain");
  w.string(tunnel.Subdomain);
  w.key("local_host");
  w.string(tunnel.LocalHost);
  w.key("local_port");
  w.integer(tunnel.LocalPort);
  w.key("enabled");
  w.boolean(tunnel.Enabled);
  // Optional: left out when empty, so a file that never had it is written
  // back exactly as before.
  if (!tunnel.LocalTLSFingerprint.empty()) {
    w.key("local_tls_fingerprint");
    w.string(tunnel.LocalTLSFingerprint);
  }
  w.endObject();
}

// The flag wins over the content: when it is set the vector is not looked at. An empty vector
// without the flag gives an empty array.
void writeTunnelList(json::Writer& w, const std::vector<TunnelConfig>& tunnels, bool isNull) {
  if (isNull) {
    w.null();
    return;
  }
  w.beginArray();
  for (const TunnelConfig& t : tunnels) writeTunnel(w, t);
  w.endArray();
}

Result<> decodeTunnel(const json::Value& v, TunnelConfig& tunnel) {
  if (v.isNull()) return {};
  if (v.kind != json::Kind::Object) return fail(json::wrongKind(v, "tunnels", "TunnelConfig"));
  // Fields go straight into `tunnel`, so an error part way can leave earlier ones changed. A
  // caller that needs all or nothing decodes into a copy, as decodeTunnelList does.
  return json::forEachField(v, tunnelKeys, [&](std::size_t i, const json::Value& field) -> Result<> {
    switch (i) {
      case 0: return json::decodeText(field, "name", tunnel.Name);
      case 1: return json::decodeText(field, "subdomain", tunnel.Subdomain);
      case 2: return json::decodeText(field, "local_host", tunnel.LocalHost);
      case 3: return json::decodeInt64(field, "local_port", tunnel.LocalPort);
      case 4: return json::decodeBool(field, "enabled", tunnel.Enabled);
      default: return json::decodeText(field, "local_tls_fingerprint", tunnel.LocalTLSFingerprint);
    }
  });
}

Result<> decodeTunnelList(const json::Value& v, std::vector<TunnelConfig>& list, bool& isNull) {
  if (v.isNull()) {
    list.clear();
    isNull = true;
    return {};
  }
  if (v.kind != json::Kind::Array) return fail(json::wrongKind(v, "tunnels", "[]TunnelConfig"));
  // Built aside and moved in at the end, so a bad entry leaves both `list` and `isNull` as they
  // were.
  std::vector<TunnelConfig> out;
  out.reserve(v.items.size());
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    // With two old tunnels and an array of three, entries 0 and 1 start as copies and entry 2
    // starts empty; with an array of one, the second old tunnel is dropped. A null entry keeps its
    // starting value.
    out.push_back(i < list.size() ? list[i] : TunnelConfig{});
    if (auto r = decodeTunnel(v.items[i], out.back()); !r) return r;
  }
  list = std::move(out);
  isNull = false;
  return {};
}

Result<> decodeConfig(const json::Value& v, Config& config) {
  if (v.isNull()) return {};
  if (v.kind != json::Kind::Object) return fail(json::wrongKind(v, "", "Config"));
  return json::forEachField(v, configKeys, [&](std::size_t i, const json::Value& field) -> Result<> {
    switch (i) {
      case 0: return json::decodeText(field, "name", config.Name);
      case 1: return json::decodeText(field, "agent_id", config.AgentID);
      case 2: return json::decodeText(field, "server", config.Server);
      case 3: return json::decodeText(field, "server_name", config.ServerName);
      case 4: return json::decodeText(field, "token", config.Token);
      case 5: return json::decodeText(field, "admin_listen", config.AdminListen);
      case 6: return json::decodeBool(field, "tls", config.TLS);
      default: return decodeTunnelList(field, config.Tunnels, config.TunnelsIsNull);
    }
  });
}

// These calls set the key order; configKeys serves decoding only. A new field needs a key here as
// well as a table entry and a case, or it is lost between save and load.
std::string encodeConfigFile(const Config& config) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  w.beginObject();
  w.key("name");
  w.string(config.Name);
  w.key("agent_id");
  w.string(config.AgentID);
  w.key("server");
  w.string(config.Server);
  w.key("server_name");
  w.string(config.ServerName);
  w.key("token");
  w.string(config.Token);
  w.key("admin_listen");
  w.string(config.AdminListen);
  w.key("tls");
  w.boolean(config.TLS);
  w.key("tunnels");
  writeTunnelList(w, config.Tunnels, config.TunnelsIsNull);
  w.endObject();
  return out;
}

}  // namespace vortlin
