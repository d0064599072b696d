#include "host/open_command.h"

#include <string_view>

#include "admin/admin_key.h"
#include "config/config_file.h"
#include "host/admin_client.h"
#include "json/reader.h"

namespace vortlin {
namespace {

// The text member `key` of the JSON object `body`, or empty.
std::string textMember(const std::string& body, std::string_view key) {
  const auto doc = json::parse(body);
  const json::Value* v = doc ? json::member(*doc, key) : nullptr;
  return v && v->kind == json::Kind::String ? v->text : "";
}

// The `error` text of an error reply, or the status.
std::string errorOf(const AdminReply& reply) {
  std::string text = textMember(reply.body, "error");
  return text.empty() ? "HTTP " + std::to_string(reply.status) : text;
}

}  // namespace

std::string readOnlyLine(OpenPlan::Outcome outcome, const std::string& reason, const std::string& url) {
  using Outcome = OpenPlan::Outcome;
  std::string why;
  switch (outcome) {
    case Outcome::KeyMissing: why = "aún no hay clave de administración (el agente la crea al iniciarse)"; break;
    case Outcome::KeyUnreadable: why = "esta cuenta no puede leer la clave de administración"; break;
    case Outcome::KeyInvalid: why = "el archivo de la clave de administración no contiene una clave"; break;
    case Outcome::KeyRefused: why = "el agente no aceptó la clave de administración"; break;
    case Outcome::NoAgent:
    case Outcome::LoggedIn: why = "ningún agente responde"; break;
  }
  return "Solo lectura: " + why + " (" + reason + "). Página: " + url;
}

OpenPlan planOpen(const std::string& configPath) {
  using Outcome = OpenPlan::Outcome;
  const std::string listen = adminListenOf(configPath);
  OpenPlan plan;
  plan.url = "http://" + listen;
  const auto readOnly = [&](Outcome outcome, const std::string& reason) {
    plan.outcome = outcome;
    plan.line = readOnlyLine(outcome, reason, plan.url);
    return plan;
  };

  const std::string keyPath = admin::adminKeyPath(configPath);
  const admin::AdminKeyRead key = admin::readAdminKey(keyPath);
  if (key.key.empty()) {
    if (key.notFound) return readOnly(Outcome::KeyMissing, keyPath);
    if (key.notAKey) return readOnly(Outcome::KeyInvalid, keyPath);
    return readOnly(Outcome::KeyUnreadable, key.error);
  }

  auto reply = adminRequest(listen, "POST", "/api/login-code", {{"Authorization", "Bearer " + key.key}});
  if (!reply) return readOnly(Outcome::NoAgent, listen + ": " + reply.error().message());
  if (reply->status == 401) return readOnly(Outcome::KeyRefused, errorOf(*reply));
  const std::string code = textMember(reply->body, "code");
  if (reply->status != 200 || code.empty()) return readOnly(Outcome::NoAgent, listen + ": " + errorOf(*reply));

  plan.outcome = Outcome::LoggedIn;
  plan.url += "/#login=" + code;
  plan.line = "Enlace de acceso de un solo uso, válido 60 s: " + plan.url;
  return plan;
}

}  // namespace vortlin
