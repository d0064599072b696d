#include "admin/router.h"

#include "admin/url_path.h"

namespace vortlin::admin {

void Router::handle(std::string path, Handler handler, RouteOptions options) {
  routes_[std::move(path)] = Route{std::move(handler), options};
}

void Router::setGuard(Guard guard) { guard_ = std::move(guard); }

void Router::setAdmission(std::shared_ptr<const Admission> admission) { admission_ = std::move(admission); }

const Router::Route* Router::match(const std::string& path) const {
  if (auto it = routes_.find(path); it != routes_.end()) return &it->second;
  // Only rooted paths fall back to "/" (an authority-form target has none).
  if (!path.starts_with('/')) return nullptr;
  if (auto it = routes_.find("/"); it != routes_.end()) return &it->second;
  return nullptr;
}

// Methods are compared exactly as sent: "get" is not GET, so it needs the
// proof of a change.
Proof Router::proofFor(const Route& route, const HttpRequest& req) {
  return req.method == "GET" ? route.options.get : route.options.other;
}

bool Router::admitted(const Route& route, const HttpRequest& req) const {
  const Proof proof = proofFor(route, req);
  return proof == Proof::None || (admission_ && admission_->admits(req, proof));
}

std::size_t Router::bodyLimit(const HttpRequest& head) const {
  if (head.method != "POST") return 0;
  if (guard_ && guard_(head)) return 0;
  if (!head.path.empty() && cleanPath(head.path) != head.path) return 0;
  const Route* route = match(head.path);
  if (!route || !admitted(*route, head)) return 0;
  return route->options.postBodyLimit;
}

HttpResponse Router::serve(const HttpRequest& request) const {
  if (guard_) {
    if (auto refusal = guard_(request)) return std::move(*refusal);
  }
  HttpResponse res;
  if (!request.path.empty()) {
    const std::string clean = cleanPath(request.path);
    if (clean != request.path) {
      std::string location = escapePath(clean);
      if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
      writeRedirect(res, request, location, 301);
      return res;
    }
  }
  const Route* route = match(request.path);
  if (!route) {
    writeNotFound(res);
    return res;
  }
  if (!admitted(*route, request)) {
    if (admission_) return admission_->refuse(request, proofFor(*route, request));
    res.status = 403;
    return res;
  }
  route->handler(res, request);
  return res;
}

void writeNotFound(HttpResponse& res) {
  res.status = 404;
  // Drops a length set for an earlier body, which need not match the text below.
  res.removeHeader("Content-Length");
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body = "404 page not found\n";
}

void writeMethodNotAllowed(HttpResponse& res) {
  res.status = 405;
  res.body.clear();
}

namespace {
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}
}  // namespace

void writeRedirect(HttpResponse& res, const HttpRequest& req, const std::string& location, int status) {
  // Read before Content-Type is set below, since both conditions ask whether the caller had
  // already chosen a type. A caller's own type also suppresses the HTML body.
  const bool hadContentType = res.header("Content-Type").has_value();
  res.status = status;
  res.setHeader("Location", location);
  if (!hadContentType && (req.method == "GET" || req.method == "HEAD")) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
  }
  if (!hadContentType && req.method == "GET") {
    res.body = "<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(status)) + "</a>.\n\n";
  }
}

}  // namespace vortlin::admin
