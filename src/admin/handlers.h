// The admin API handlers and the router that binds them to one App.
// Handlers run on the HTTP server's worker threads, several at once; they
// share nothing but the App, whose methods are thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "admin/http_message.h"
#include "admin/router.h"
#include "json/writer.h"
#include "runtime/health.h"

namespace vortlin {
class App;
}

namespace vortlin::admin {

class AdminAccess;

inline constexpr std::size_t kConfigBodyLimit = 65536;
inline constexpr std::size_t kLoginBodyLimit = 4096;
inline constexpr std::size_t kIdentityBodyLimit = 16384;
// Shortest accepted device token, in bytes of its UTF-8 form.
inline constexpr std::size_t kMinTokenBytes = 24;

// Sets Content-Type application/json and the status, then the value as compact
// HTML-safe JSON followed by a line feed.
void writeJSON(HttpResponse& res, int status, const std::function<void(json::Writer&)>& value);
void writeError(HttpResponse& res, int status, std::string_view message);
void writeOK(HttpResponse& res);

void uiHandler(HttpResponse& res, const HttpRequest& req);
void statusHandler(App& app, HttpResponse& res, const HttpRequest& req);
void configHandler(App& app, HttpResponse& res, const HttpRequest& req);
void identityHandler(App& app, HttpResponse& res, const HttpRequest& req);
void testHandler(const std::shared_ptr<App>& app, const HealthOptions& health, HttpResponse& res,
                 const HttpRequest& req);
void reconnectHandler(App& app, HttpResponse& res, const HttpRequest& req);
// GET: the recorded requests, newest first, {"requests":[...]}; with the query
// parameter "subdomain" (non-empty) only those of that tunnel. Other methods 405.
void requestsHandler(App& app, HttpResponse& res, const HttpRequest& req);
// GET: the metrics in the Prometheus text format. Other methods 405.
void metricsHandler(App& app, HttpResponse& res, const HttpRequest& req);

// POST (admin key only): a one-time login code, {"code":"…","expires_in":60}.
// Other methods 405.
void loginCodeHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req);
// POST {"code": a login code} or {"key": the admin key}: opens a session and
// sets its cookie, {"ok":true,"session_secret":"…"} (the secret the page must
// send with the cookie); a wrong code or key gets 401 (logged), a body with
// neither 400. Other methods 405.
void loginHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req);
// POST: ends the request's session when it carries the cookie and the secret,
// and drops the cookie in any case, {"ok":true}. Other methods 405.
void logoutHandler(AdminAccess& access, HttpResponse& res, const HttpRequest& req);
// GET: {"admin": whether the request may change the agent}. Other methods 405.
void sessionHandler(const AdminAccess& access, HttpResponse& res, const HttpRequest& req);

// The agent id as stored: surrounding white space trimmed, lower-cased.
std::string normalizeAgentID(std::string_view text);

// True when `text` holds a control character (U+0000-U+001F, U+007F-U+009F:
// C0, DEL and C1). The identity route refuses such an agent id: a tab, line
// feed or escape is invisible on the page, and the id travels to the gateway
// and into log lines.
bool hasControlCharacter(std::string_view text);

// The routes, with the request guard for `listenHost` (the host part of
// the listen address; may be empty) and `access` deciding who may change
// anything: every route but the page, the reads and the login is a change
// for any method other than GET.
std::shared_ptr<const Router> newAdminRouter(std::shared_ptr<App> app, std::string listenHost,
                                             std::shared_ptr<AdminAccess> access, HealthOptions health = {});

}  // namespace vortlin::admin
