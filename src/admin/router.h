// Request routing for the admin server: exact paths, "/" catching every path
// no other route names, a permanent redirect to the clean form of an unclean
// path (query kept) before any handler runs, an optional guard that may
// refuse a request before anything else looks at it, and the admission of
// requests that change something.
//
// Every route says at registration what proof a request must carry, by
// method: by default a GET only reads and needs none, while every other
// method changes something or makes the agent connect somewhere and needs
// the admin's proof. So a route added later is guarded unless it says that
// it only reads. A request that lacks its proof gets the admission's refusal
// and never reaches the handler; its body is not read.
// Built on one thread, then only read: serve() and bodyLimit() are safe to call
// from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "admin/http_message.h"

namespace vortlin::admin {

using Handler = std::function<void(HttpResponse&, const HttpRequest&)>;
// Returns a reply to refuse the request, or nullopt to let it through.
using Guard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// What a request must prove before its handler runs.
enum class Proof {
  None,      // nothing: it only reads
  Admin,     // the admin key, or a session opened with it
  AdminKey,  // the admin key itself (a session is not enough)
};

struct RouteOptions {
  // A POST gets at most this many bytes of its body; other methods get none
  // (the handlers only read POST bodies).
  std::size_t postBodyLimit = 0;
  Proof get = Proof::None;     // for GET
  Proof other = Proof::Admin;  // for every other method
};

// Decides whether a request carries a proof. Implemented by the admin access
// (admin_access.h); must be safe from many threads at once.
class Admission {
 public:
  virtual ~Admission() = default;
  // Whether `req` carries `proof`. Has no effect: it is asked on the request
  // head as well, before the body is read.
  virtual bool admits(const HttpRequest& req, Proof proof) const = 0;
  // The reply to a request that does not carry `proof`; may log the attempt.
  virtual HttpResponse refuse(const HttpRequest& req, Proof proof) const = 0;
};

class Router {
 public:
  // Registers `handler` for exactly `path`.
  void handle(std::string path, Handler handler, RouteOptions options = {});
  void setGuard(Guard guard);
  // Without an admission, every request that needs a proof is refused (403).
  void setAdmission(std::shared_ptr<const Admission> admission);

  // How many body bytes the handler of this request reads, judged on the
  // request head alone.
  std::size_t bodyLimit(const HttpRequest& head) const;
  HttpResponse serve(const HttpRequest& request) const;

 private:
  struct Route {
    Handler handler;
    RouteOptions options;
  };
  // The route for a clean path, or nullptr when not even "/" is registered.
  const Route* match(const std::string& path) const;
  static Proof proofFor(const Route& route, const HttpRequest& req);
  bool admitted(const Route& route, const HttpRequest& req) const;

  std::map<std::string, Route, std::less<>> routes_;
  Guard guard_;
  std::shared_ptr<const Admission> admission_;
};

// 404, "404 page not found\n", text/plain; charset=utf-8, nosniff.
void writeNotFound(HttpResponse& res);
// 405 with an empty body and no header of its own.
void writeMethodNotAllowed(HttpResponse& res);
// A redirect to `location` (a path with optional query) the way browsers and
// tools expect it: a short HTML body for GET only.
void writeRedirect(HttpResponse& res, const HttpRequest& req, const std::string& location, int status);

}  // namespace vortlin::admin
