#include "host/status_command.h"

#include <string_view>

#include "config/config_file.h"
#include "host/admin_client.h"
#include "json/reader.h"

namespace vortlin {
namespace {

std::string textOf(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  return v && v->kind == json::Kind::String ? v->text : std::string();
}

bool flagOf(const json::Value& object, std::string_view key) {
  const json::Value* v = json::member(object, key);
  return v && v->kind == json::Kind::Bool && v->boolean;
}

}  // namespace

Result<Status> decodeStatusDocument(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(doc.error());
  if (doc->kind != json::Kind::Object) return fail("el estado no es un objeto JSON");
  Status status;
  status.Version = textOf(*doc, "version");
  status.AgentID = textOf(*doc, "agent_id");
  status.Name = textOf(*doc, "name");
  const json::Value* tunnels = json::member(*doc, "tunnels");
  if (!tunnels || (tunnels->kind != json::Kind::Array && !tunnels->isNull())) {
    return fail("el estado no tiene lista de túneles");
  }
  for (const json::Value& t : tunnels->items) {
    if (t.kind != json::Kind::Object) return fail("el estado tiene un túnel que no es un objeto");
    TunnelStatus s;
    s.Name = textOf(t, "name");
    s.Subdomain = textOf(t, "subdomain");
    s.PublicURL = textOf(t, "public_url");
    s.LocalURL = textOf(t, "local_url");
    s.Enabled = flagOf(t, "enabled");
    s.Connected = flagOf(t, "connected");
    s.LocalReachable = flagOf(t, "local_reachable");
    s.LastError = textOf(t, "last_error");
    s.LastLocalError = textOf(t, "last_local_error");
    status.Tunnels.push_back(std::move(s));
  }
  return status;
}

std::string statusLines(const Status& status) {
  std::string out;
  for (const TunnelStatus& t : status.Tunnels) {
    out += t.Name + "  " + t.PublicURL + "  ";
    // The connection and target flags are shown only for an enabled tunnel, but a last error is
    // printed for either.
    if (!t.Enabled) {
      out += "desactivado";
    } else {
      out += t.Connected ? "conectado" : "desconectado";
      out += t.LocalReachable ? "  destino accesible" : "  destino no accesible";
    }
    if (!t.LastError.empty()) out += "  último error: " + t.LastError;
    out += "\n";
  }
  return out;
}

// Holds for an empty list too. The local target plays no part: an enabled, connected tunnel whose
// target is unreachable still passes.
bool allEnabledConnected(const Status& status) {
  for (const TunnelStatus& t : status.Tunnels) {
    if (t.Enabled && !t.Connected) return false;
  }
  return true;
}

int runStatusCommand(const std::string& configPath, std::ostream& out) {
  const std::string listen = adminListenOf(configPath);
  auto body = fetchFromAgent(listen, "/api/status");
  Result<Status> status = fail(body ? Error("") : body.error());
  if (body) status = decodeStatusDocument(*body);
  if (!status) {
    out << "ERROR: ningún agente responde en " << listen << ": " << status.error().message() << "\n" << std::flush;
    return kStatusNoAgent;
  }
  out << statusLines(*status) << std::flush;
  return allEnabledConnected(*status) ? kStatusAllConnected : kStatusSomeDisconnected;
}

}  // namespace vortlin
