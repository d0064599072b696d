/*
 * Decides whether a request to the admin interface is let in, and builds the 401 answer when it is
 * not. Proof is either a bearer key in the Authorization header or a session cookie together with
 * a secret sent in a separate header. Admission and refusal read these through the same helpers in
 * the same order, so the text and log reason of a refusal match the check that failed.
 */
#include "admin/admin_access.h"

#include <utility>

#include "admin/handlers.h"
#include "admin/secrets.h"
#include "base/ascii.h"
#include "base/log.h"

namespace vortlin::admin {

namespace {

RateLimitedLog::Sink orLogLine(RateLimitedLog::Sink sink) {
  if (sink) return sink;
  return [](std::string_view line) { log::line(line); };
}

}  // namespace

// No value means there is no Authorization header; an empty view means there is one without a
// usable bearer token. The callers treat the second as a wrong key.
std::optional<std::string_view> bearerToken(const HttpRequest& req) {
  const auto value = req.header("Authorization");
  if (!value) return std::nullopt;
  const std::string_view v = trimBlanks(*value);
  constexpr std::string_view kScheme = "bearer";
  // The length test comes first so that the character after the scheme exists. "Bearer abc" yields
  // "abc", while "Bearerabc" and a bare "Bearer" yield the empty view.
  if (v.size() <= kScheme.size() || !startsWithIgnoreCaseASCII(v, kScheme) ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return std::string_view();  // a header of another scheme proves nothing
  }
  return trimBlanks(v.substr(kScheme.size()));
}

// Keeps duplicates in the order sent: for the name n, the header a=1; n="x"; n=y gives x and y.
std::vector<std::string_view> cookieValues(const HttpRequest& req, std::string_view name) {
  std::vector<std::string_view> values;
  for (std::string_view header : req.headerValues("Cookie")) {
    while (!header.empty()) {
      const std::size_t end = header.find(';');
      const std::string_view pair = trimBlanks(header.substr(0, end));
      // Moves on before the skip below, which would otherwise loop forever on the same pair.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)) != name) continue;
      std::string_view value = trimBlanks(pair.substr(eq + 1));
      // A lone quote is both front and back, so the length test keeps it as it is.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      values.push_back(value);
    }
  }
  return values;
}

std::string_view sessionSecret(const HttpRequest& req) {
  return trimBlanks(req.header(kSessionSecretHeader).value_or(""));
}

std::string sessionCookie(std::string_view id, std::chrono::seconds maxAge) {
  return std::string(kSessionCookieName) + "=" + std::string(id) +
         "; Path=/; Max-Age=" + std::to_string(maxAge.count()) + "; HttpOnly; SameSite=Strict";
}

// The refusal log copies sink_, so sink_ must be declared before refusals_ in the class.
AdminAccess::AdminAccess(std::string key, Options options)
    : key_(std::move(key)),
      sink_(orLogLine(std::move(options.logSink))),
      sessions_(std::move(options.sessions)),
      refusals_(
          options.refusalLinesPerMinute,
          [](const std::string&, std::size_t count) {
            return "admin: " + std::to_string(count) + " more refused requests in the last minute were not logged";
          },
          sink_) {}

// Only the presented text is lowercased, so key_ has to be in lower case already.
bool AdminAccess::isKey(std::string_view presented) const { return secretsEqual(lowerASCII(presented), key_); }

bool AdminAccess::admits(const HttpRequest& req, Proof proof) const {
  if (proof == Proof::None) return true;
  // An Authorization header settles the matter alone: a wrong key is refused even beside an open
  // session.
  if (const auto bearer = bearerToken(req)) return isKey(*bearer);
  if (proof == Proof::AdminKey) return false;
  const std::string_view secret = sessionSecret(req);
  for (const std::string_view id : cookieValues(req, kSessionCookieName)) {
    if (sessions_.isOpen(id, secret)) return true;
  }
  return false;
}

HttpResponse AdminAccess::refuse(const HttpRequest& req, Proof proof) const {
  std::string_view text = kLoginNeededText;
  std::string_view why = "no admin key or session";
  if (bearerToken(req)) {
    text = kWrongKeyText;
    why = "wrong admin key";
  } else if (proof == Proof::AdminKey) {
    text = kKeyNeededText;
    why = "no admin key";
  } else if (!cookieValues(req, kSessionCookieName).empty()) {
    // The page always sends its secret; a cookie without one comes from
    // elsewhere and counts as no proof at all.
    if (sessionSecret(req).empty()) {
      why = "session cookie without its secret";
    } else {
      text = kSessionEndedText;
      why = "session unknown, expired or ended, or wrong session secret";
    }
  }
  logRefusal(req, why);
  HttpResponse res;
  writeError(res, 401, text);
  res.setHeader("WWW-Authenticate", "Bearer realm=\"Vortlin Links Agent\"");
  return res;
}

// Refusals all go under one empty key, so the summary line counts them together.
void AdminAccess::logRefusal(const HttpRequest& req, std::string_view why) const {
  refusals_.add(
      "",
      [&] {
        return "admin: refused " + req.method + " " + req.path + (req.peer.empty() ? "" : " from " + req.peer) + ": " +
               std::string(why);
      },
      RateLimitedLog::Clock::now());
}

void AdminAccess::flushLog() const { refusals_.flush(RateLimitedLog::Clock::now()); }

}  // namespace vortlin::admin
