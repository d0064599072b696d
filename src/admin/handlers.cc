#include "admin/handlers.h"

#include <array>
#include <chrono>

#include "admin/admin_access.h"
#include "admin/admin_server.h"
#include "admin/browser_policy.h"
#include "admin/diagnosis_runs.h"
#include "admin/metrics_text.h"
#include "admin/request_guard.h"
#include "admin/url_path.h"
#include "config/config.h"
#include "config/config_json.h"
#include "json/reader.h"
#include "json/utf8.h"
#include "link/library_versions.h"
#include "runtime/app.h"

namespace vortlin::admin {

// The writer appends straight into res.body, so the body is cleared first and anything written
// there earlier is lost. The callback must emit exactly one JSON value and must not touch res
// itself.
void writeJSON(HttpResponse& res, int status, const std::function<void(json::Writer&)>& value) {
  res.setHeader("Content-Type", "application/json");
  res.status = status;
  res.body.clear();
  json::Writer w(res.body);
  value(w);
  res.body += '\n';
}

// Produces {"error":"…"} with the given status. The message goes through the JSON writer, so
// quotes or line breaks in it need no escaping by the caller.
void writeError(HttpResponse& res, int status, std::string_view message) {
  writeJSON(res, status, [&](json::Writer& w) {
    w.beginObject();
    w.key("error");
    w.string(message);
    w.endObject();
  });
}

void writeOK(HttpResponse& res) {
  writeJSON(res, 200, [](json::Writer& w) {
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.endObject();
  });
}

void uiHandler(HttpResponse& res, const HttpRequest& req) {
  // Only the exact path "/" gets the page; any other path that ends up here is answered as not
  // found. The method is not examined.
  if (req.path != "/") {
    writeNotFound(res);
    return;
  }
  // Built on the first page request and then shared; C++ makes the initialisation of a local
  // static thread-safe. The hashes match because policy and body both come from adminHTML, which
  // does not change while the program runs. A page altered per request would need a policy
  // computed from the altered text, or the browser would refuse its script and style.
  static const std::string policy = inlinePagePolicy(adminHTML);
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Content-Security-Policy", policy);
  res.body = std::string(adminHTML);
}

void statusHandler(App& app, HttpResponse& res, const HttpRequest&) {
  // One snapshot is taken before writing, so the whole reply describes the same Status value.
  const Status status = app.snapshot();
  writeJSON(res, 200, [&](json::Writer& w) { writeStatus(w, status); });
}

namespace {

// The body's first JSON value, which must be an object (or null: nothing to
// apply). Members are handed to `apply`.
Result<> decodeBody(std::string_view body, std::span<const std::string_view> keys,
                    const std::function<Result<>(std::size_t, const json::Value&)>& apply) {
  auto value = json::parseFirst(body);
  if (!value) return fail(value.error());
  if (value->isNull()) return {};
  if (value->kind != json::Kind::Object)
    return fail("json: cannot unmarshal " + std::string(json::kindName(value->kind)) + " into an object");
  return json::forEachField(*value, keys, apply);
}

}  // namespace

// GET returns the name and the tunnel list; POST replaces both. TunnelsIsNull travels beside the
// list in both directions, so that a null list and an empty one stay distinct.
void configHandler(App& app, HttpResponse& res, const HttpRequest& req) {
  if (req.method == "GET") {
    const Config cfg = app.config();
    writeJSON(res, 200, [&](json::Writer& w) {
      w.beginObject();
      w.key("name");
      w.string(cfg.Name);
      w.key("tunnels");
      writeTunnelList(w, cfg.Tunnels, cfg.TunnelsIsNull);
      w.endObject();
    });
    return;
  }
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }

  // These start empty rather than as copies of the current configuration: a key missing from the
  // body submits an empty value to updateConfig, it does not mean "leave as it is".
  std::string name;
  std::vector<TunnelConfig> tunnels;
  bool tunnelsIsNull = true;  // an absent "tunnels" is no list at all
  static constexpr std::array<std::string_view, 2> kKeys{"name", "tunnels"};
  // The index i is the key's position in kKeys, so the order of that array and the branches here
  // must change together: 0 is "name", 1 is "tunnels".
  const auto decoded = decodeBody(req.body, kKeys, [&](std::size_t i, const json::Value& v) -> Result<> {
    if (i == 0) return json::decodeText(v, "name", name);
    return decodeTunnelList(v, tunnels, tunnelsIsNull);
  });
  if (!decoded) {
    writeError(res, 400, "configuración inválida");
    return;
  }

  // Starts from the current configuration so that the fields this route does not carry, such as
  // AgentID, go back to updateConfig as they were read.
  Config next = app.config();
  next.Name = std::move(name);
  next.Tunnels = std::move(tunnels);
  next.TunnelsIsNull = tunnelsIsNull;
  if (auto changed = app.updateConfig(std::move(next)); !changed) {
    writeError(res, 400, changed.error().message());
    return;
  }
  writeOK(res);
}

void loginCodeHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  auto code = access.sessions().issueCode();
  if (!code) {
    access.logEvent("admin: no login code: " + code.error().message());
    writeError(res, 500, "no se pudo crear el código de acceso");
    return;
  }
  writeJSON(res, 200, [&](json::Writer& w) {
    w.beginObject();
    w.key("code");
    w.string(*code);
    w.key("expires_in");
    w.integer(AdminSessions::kCodeLifetime.count());
    w.endObject();
  });
}

void loginHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  std::string code;
  std::string key;
  static constexpr std::array<std::string_view, 2> kKeys{"code", "key"};
  const auto decoded = decodeBody(req.body, kKeys, [&](std::size_t i, const json::Value& v) -> Result<> {
    return i == 0 ? json::decodeText(v, "code", code) : json::decodeText(v, "key", key);
  });
  if (!decoded || req.bodyTooLarge || (code.empty() == key.empty())) {
    writeError(res, 400, "inicio de sesión inválido");
    return;
  }

  std::optional<AdminSessions::Session> session;
  if (!code.empty()) {
    session = access.sessions().redeemCode(trimSpace(code));
    if (!session) {
      access.logRefusal(req, "login with an unknown, used or expired code");
      writeError(res, 401, kBadLoginCodeText);
      return;
    }
  } else {
    if (!access.isKey(trimSpace(key))) {
      access.logRefusal(req, "login with a wrong admin key");
      writeError(res, 401, kWrongKeyText);
      return;
    }
    auto opened = access.sessions().openSession();
    if (!opened) {
      access.logEvent("admin: no session: " + opened.error().message());
      writeError(res, 500, "no se pudo iniciar la sesión");
      return;
    }
    session = std::move(*opened);
  }
  access.logEvent(std::string("admin: session opened with ") + (code.empty() ? "the admin key" : "a login code") +
                  (req.peer.empty() ? "" : " from " + req.peer));
  // The cookie goes to every port of this host; the secret only to this
  // page, which keeps it in its origin's storage and sends it along.
  writeJSON(res, 200, [&](json::Writer& w) {
    w.beginObject();
    w.key("ok");
    w.boolean(true);
    w.key("session_secret");
    w.string(session->secret);
    w.endObject();
  });
  res.setHeader("Set-Cookie", sessionCookie(session->id, access.sessions().sessionLifetime()));
  res.setHeader("Cache-Control", "no-store");
}

void logoutHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  bool ended = false;
  for (const std::string_view id : cookieValues(req, kSessionCookieName)) {
    ended = access.sessions().end(id, sessionSecret(req)) || ended;
  }
  if (ended) access.logEvent("admin: session closed" + (req.peer.empty() ? "" : " from " + req.peer));
  writeOK(res);
  res.setHeader("Set-Cookie", sessionCookie("", std::chrono::seconds(0)));
}

void sessionHandler(const AdminAccess& access, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "GET") {
    writeMethodNotAllowed(res);
    return;
  }
  const bool admin = access.admits(req, Proof::Admin);
  writeJSON(res, 200, [&](json::Writer& w) {
    w.beginObject();
    w.key("admin");
    w.boolean(admin);
    w.endObject();
  });
  res.setHeader("Cache-Control", "no-store");
}

// Trims first, then lower-cases code point by code point, stepping by the decoded width so that a
// multi-byte character is never split. " Box-7 " becomes "box-7"; text of nothing but spaces
// becomes empty, which identityHandler refuses.
std::string normalizeAgentID(std::string_view text) {
  std::string_view trimmed = trimSpace(text);
  std::string out;
  out.reserve(trimmed.size());
  while (!trimmed.empty()) {
    const utf8::Rune r = utf8::decode(trimmed);
    utf8::append(out, utf8::toLower(r.value));
    trimmed.remove_prefix(r.width);
  }
  return out;
}

bool hasControlCharacter(std::string_view text) {
  while (!text.empty()) {
    const utf8::Rune r = utf8::decode(text);
    // Tests decoded code points, not bytes: "É" is C3 89 in UTF-8, and a bytewise test would take
    // its second byte, 0x89, for a C1 control.
    if (r.value < 0x20 || (r.value >= 0x7F && r.value <= 0x9F)) return true;
    text.remove_prefix(r.width);
  }
  return false;
}

void identityHandler(App& app, HttpResponse& res, const HttpRequest& req) {
  if (req.method == "GET") {
    const Config cfg = app.config();
    writeJSON(res, 200, [&](json::Writer& w) {
      w.beginObject();
      w.key("agent_id");
      w.string(cfg.AgentID);
      w.key("token");
      w.string("");
      w.endObject();
    });
    return;
  }
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }

  std::string agentID;
  std::string token;
  static constexpr std::array<std::string_view, 2> kKeys{"agent_id", "token"};
  const auto decoded = decodeBody(req.body, kKeys, [&](std::size_t i, const json::Value& v) -> Result<> {
    return i == 0 ? json::decodeText(v, "agent_id", agentID) : json::decodeText(v, "token", token);
  });
  if (!decoded) {
    writeError(res, 400, "identidad inválida");
    return;
  }

  // Normalising comes before the checks, so spaces around the id are forgiven while an inner one
  // is not: " box " is accepted as "box", but "my box" is refused.
  agentID = normalizeAgentID(agentID);
  if (agentID.empty() || agentID.find_first_of(" /\\") != std::string::npos) {
    writeError(res, 400, "Agent ID inválido");
    return;
  }
  if (hasControlCharacter(agentID)) {
    writeError(res, 400, "Agent ID inválido: contiene caracteres de control");
    return;
  }
  token = std::string(trimSpace(token));
  // The length is taken after trimming, so padding cannot make up for a short token. It counts
  // bytes: 23 ASCII characters are too few, while 12 two-byte characters give 24 and pass.
  if (token.size() < kMinTokenBytes) {
    writeError(res, 400, "token inválido");
    return;
  }

  auto changed = app.changeIdentity(std::move(agentID), std::move(token));
  if (!changed) {
    // A failed save is the server's trouble and gets 500 with a fixed message; any other failure
    // is put down to the submitted values and gets 400 with the App's own message.
    if (changed.error().kind == IdentityFailure::SaveFailed) {
      writeError(res, 500, "no se pudo guardar la configuración");
    } else {
      writeError(res, 400, changed.error().error.message());
    }
    return;
  }
  writeOK(res);
}

// Runs the tunnel test on the calling thread and reports how long it took, whether it passed or
// not. A failed test gives 502, yet its body has the same shape as a success plus "error" and,
// where one was captured, "fingerprint".
void testHandler(const std::shared_ptr<App>& app, const HealthOptions& health, HttpResponse& res,
                 const HttpRequest& req) {
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  const std::string sub = normalizeSubdomain(firstQueryValue(req.rawQuery, "subdomain").value_or(""));
  if (sub.empty()) {
    writeError(res, 400, "subdominio requerido");
    return;
  }
  // The steady clock keeps the measurement right when the system time is adjusted during the test.
  // The result is cut to whole milliseconds, so 1.9 ms is reported as 1.
  const auto start = std::chrono::steady_clock::now();
  std::optional<CertificateDigest> untrusted;
  const Result<> tested = testTunnel(app, sub, health, &untrusted);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  writeJSON(res, tested ? 200 : 502, [&](json::Writer& w) {
    w.beginObject();
    w.key("elapsed_ms");
    w.integer(elapsed);
    if (!tested) {
      w.key("error");
      w.string(tested.error().message());
    }
    // The certificate the target presented when it was not trusted, so the
    // operator can compare it and choose to trust exactly that one.
    if (!tested && untrusted) {
      w.key("fingerprint");
      w.string(formatTLSFingerprint(*untrusted));
    }
    w.key("ok");
    w.boolean(tested.has_value());
    w.endObject();
  });
}

void reconnectHandler(App& app, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "POST") {
    writeMethodNotAllowed(res);
    return;
  }
  // No result is taken from this call, so the "ok" that follows confirms that the restart was
  // requested, not that a reconnection succeeded.
  app.requestRestart();
  writeOK(res);
}

void requestsHandler(App& app, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "GET") {
    writeMethodNotAllowed(res);
    return;
  }
  const std::optional<std::string> only = firstQueryValue(req.rawQuery, "subdomain");
  // "?subdomain=" with no value is treated like a missing parameter and lists every tunnel. The
  // filter is a view into `only`, which therefore has to outlive the call.
  const std::vector<ActivityEntry> entries =
      app.traffic().activity(only && !only->empty() ? std::optional<std::string_view>(*only) : std::nullopt);
  writeJSON(res, 200, [&](json::Writer& w) {
    w.beginObject();
    w.key("requests");
    w.beginArray();
    for (const ActivityEntry& e : entries) writeActivityEntry(w, e);
    w.endArray();
    w.endObject();
  });
}

void metricsHandler(App& app, HttpResponse& res, const HttpRequest& req) {
  if (req.method != "GET") {
    writeMethodNotAllowed(res);
    return;
  }
  MetricsInput in;
  in.status = app.snapshot();
  in.libraries = libraryVersions();
  in.figures = app.traffic().figures();
  in.openConnections = app.traffic().openConnections();
  in.startTime = app.traffic().startTime();
  in.bodyBytesInFlight = app.traffic().bodyBytesInFlight();
  in.bodyBudgetRefusals = app.traffic().bodyBudgetRefusals();
  res.status = 200;
  res.setHeader("Content-Type", std::string(kMetricsContentType));
  res.body = metricsText(in);
}

std::shared_ptr<const Router> newAdminRouter(std::shared_ptr<App> app, std::string listenHost,
                                             std::shared_ptr<AdminAccess> access, HealthOptions health) {
  auto router = std::make_shared<Router>();
  router->setGuard([listenHost = std::move(listenHost), access](const HttpRequest& req) -> std::optional<HttpResponse> {
    // Every request gets a minute's count of left-out refusal lines written
    // once that minute is over; no timer of its own is needed for it.
    access->flushLog();
    const auto refusal = refusalFor(req, listenHost);
    if (!refusal) return std::nullopt;
    HttpResponse res;
    writeError(res, 403, *refusal);
    return res;
  });
  router->setAdmission(access);
  // No proof for any method: the page and the status only read, the logout
  // only ends the caller's own session.
  constexpr RouteOptions kNoProof{.get = Proof::None, .other = Proof::None};
  router->handle(
      "/", [](HttpResponse& res, const HttpRequest& req) { uiHandler(res, req); }, kNoProof);
  router->handle(
      "/api/status", [app](HttpResponse& res, const HttpRequest& req) { statusHandler(*app, res, req); }, kNoProof);
  router->handle("/api/config", [app](HttpResponse& res, const HttpRequest& req) { configHandler(*app, res, req); },
                 {.postBodyLimit = kConfigBodyLimit});
  router->handle("/api/identity", [app](HttpResponse& res, const HttpRequest& req) { identityHandler(*app, res, req); },
                 {.postBodyLimit = kIdentityBodyLimit});
  router->handle("/api/test",
                 [app, health](HttpResponse& res, const HttpRequest& req) { testHandler(app, health, res, req); });
  router->handle("/api/reconnect",
                 [app](HttpResponse& res, const HttpRequest& req) { reconnectHandler(*app, res, req); });
  router->handle("/api/requests",
                 [app](HttpResponse& res, const HttpRequest& req) { requestsHandler(*app, res, req); });
  router->handle("/metrics", [app](HttpResponse& res, const HttpRequest& req) { metricsHandler(*app, res, req); });
  router->handle("/api/session",
                 [access](HttpResponse& res, const HttpRequest& req) { sessionHandler(*access, res, req); });
  router->handle("/api/login-code",
                 [access](HttpResponse& res, const HttpRequest& req) { loginCodeHandler(*access, res, req); },
                 {.get = Proof::None, .other = Proof::AdminKey});
  // The login carries its own proof.
  router->handle("/api/login", [access](HttpResponse& res, const HttpRequest& req) { loginHandler(*access, res, req); },
                 {.postBodyLimit = kLoginBodyLimit, .get = Proof::None, .other = Proof::None});
  router->handle(
      "/api/logout", [access](HttpResponse& res, const HttpRequest& req) { logoutHandler(*access, res, req); },
      kNoProof);
  // A POST makes the agent connect to the gateway and to every target: the
  // admin's proof, as for every change; the last run's steps only read.
  auto runs = std::make_shared<DiagnosisRuns>();
  router->handle("/api/diagnose",
                 [app, runs](HttpResponse& res, const HttpRequest& req) { diagnoseHandler(*runs, app, res, req); },
                 {.get = Proof::None, .other = Proof::Admin});
  return router;
}

}  // namespace vortlin::admin
