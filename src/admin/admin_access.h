// Who may change the agent through the admin interface. Reads are open to
// whoever passes the request guard; a change (or a request that makes the
// agent connect somewhere) needs proof of the admin key (admin_key.h):
//  - `Authorization: Bearer <key>`, for scripts, monitoring tools and `open`;
//  - or the cookie of a session opened with it (admin_sessions.h), for the
//    page: HttpOnly, so no script reads it, and SameSite=Strict, so no other
//    site's request carries it; together with the session's secret in the
//    kSessionSecretHeader header. The cookie alone proves nothing: the
//    browser also sends it to every other server on the agent's host, at
//    any port, and such a server could replay it.
// A request without its proof gets 401 with a Spanish error object and
// never reaches its handler; each refusal is logged, at most
// kRefusalLinesPerMinute lines a minute (the rest counted), never with what
// was presented. Implements the router's Admission; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "admin/admin_sessions.h"
#include "admin/http_message.h"
#include "admin/router.h"
#include "base/rate_limited_log.h"

namespace vortlin::admin {

inline constexpr std::string_view kSessionCookieName = "vortlin_session";
inline constexpr std::string_view kSessionSecretHeader = "X-Vortlin-Session";
inline constexpr std::size_t kRefusalLinesPerMinute = 5;

// The error texts of refused requests and logins.
inline constexpr std::string_view kLoginNeededText =
    "se necesita la clave de administración o una sesión iniciada con ella";
inline constexpr std::string_view kKeyNeededText = "se necesita la clave de administración";
inline constexpr std::string_view kWrongKeyText = "clave de administración incorrecta";
inline constexpr std::string_view kSessionEndedText = "la sesión terminó o venció: inicia sesión de nuevo";
inline constexpr std::string_view kBadLoginCodeText = "el código de acceso no es válido, ya se usó o venció";

class AdminAccess final : public Admission {
 public:
  struct Options {
    AdminSessions::Options sessions;
    std::size_t refusalLinesPerMinute = kRefusalLinesPerMinute;
    RateLimitedLog::Sink logSink;  // empty: log::line
  };

  // REQUIRES: `key` is the admin key as loadOrCreateAdminKey gives it.
  explicit AdminAccess(std::string key) : AdminAccess(std::move(key), Options{}) {}
  AdminAccess(std::string key, Options options);

  bool admits(const HttpRequest& req, Proof proof) const override;
  // 401 with WWW-Authenticate and the error object that says what was
  // missing or wrong; the attempt is logged.
  HttpResponse refuse(const HttpRequest& req, Proof proof) const override;

  // Whether `presented` is the admin key (case of the digits aside).
  bool isKey(std::string_view presented) const;
  AdminSessions& sessions() noexcept { return sessions_; }
  const AdminSessions& sessions() const noexcept { return sessions_; }

  // Logs a refused request or login, within the budget of refusal lines.
  void logRefusal(const HttpRequest& req, std::string_view why) const;
  // Logs what the admin did (a session opened or closed) or what failed for
  // them; no budget: only holders of the key get that far.
  void logEvent(std::string_view line) const { sink_(line); }
  // Writes the count of refusal lines left out in a minute that is over.
  void flushLog() const;

 private:
  const std::string key_;
  const RateLimitedLog::Sink sink_;
  AdminSessions sessions_;
  mutable RateLimitedLog refusals_;
};

// The token of an `Authorization: Bearer <token>` header (scheme in any case),
// or nullopt when the request has none.
std::optional<std::string_view> bearerToken(const HttpRequest& req);

// Every value of the cookie `name` that the request carries.
std::vector<std::string_view> cookieValues(const HttpRequest& req, std::string_view name);

// The session secret the request carries in kSessionSecretHeader; empty when
// none (an empty secret matches no session).
std::string_view sessionSecret(const HttpRequest& req);

// The Set-Cookie value that gives the browser the session `id` for `maxAge`;
// an empty id with a zero age makes it drop the cookie.
std::string sessionCookie(std::string_view id, std::chrono::seconds maxAge);

}  // namespace vortlin::admin
