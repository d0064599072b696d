// Request routing for the admin server: exact paths, "/" catching every path
// no other route names, a permanent redirect to the clean form of an unclean
// path (query kept) before any handler runs, and an optional guard that may
// refuse a request before anything else looks at it.
// Built on one thread, then only read: serve() and bodyLimit() are safe to call
// from many threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "admin/http_message.h"

namespace vortlin::admin {

using Handler = std::function<void(HttpResponse&, const HttpRequest&)>;
// Returns a reply to refuse the request, or nullopt to let it through.
using Guard = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class Router {
 public:
  // Registers `handler` for exactly `path`. A POST to it gets at most
  // `postBodyLimit` bytes of its body; other methods get none (the handlers
  // only read POST bodies).
  void handle(std::string path, Handler handler, std::size_t postBodyLimit = 0);
  void setGuard(Guard guard);

  // How many body bytes the handler of this request reads, judged on the
  // request head alone.
  std::size_t bodyLimit(const HttpRequest& head) const;
  HttpResponse serve(const HttpRequest& request) const;

 private:
  struct Route {
    Handler handler;
    std::size_t postBodyLimit = 0;
  };
  // The route for a clean path, or nullptr when not even "/" is registered.
  const Route* match(const std::string& path) const;

  std::map<std::string, Route, std::less<>> routes_;
  Guard guard_;
};

// 404, "404 page not found\n", text/plain; charset=utf-8, nosniff.
void writeNotFound(HttpResponse& res);
// 405 with an empty body and no header of its own.
void writeMethodNotAllowed(HttpResponse& res);
// A redirect to `location` (a path with optional query) the way browsers and
// tools expect it: a short HTML body for GET only.
void writeRedirect(HttpResponse& res, const HttpRequest& req, const std::string& location, int status);

}  // namespace vortlin::admin
