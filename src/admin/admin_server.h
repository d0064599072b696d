// The local admin HTTP server: the page at "/" and the JSON API under /api/.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "admin/admin_sessions.h"
#include "base/error.h"

namespace vortlin {

class App;

namespace admin {
// The embedded admin page (generated at build time from admin.html).
extern const std::string_view adminHTML;
}  // namespace admin

// Who may change the agent: holders of `key` and the sessions opened with it.
struct AdminAccessSettings {
  std::string key;  // as loadOrCreateAdminKey reads or makes it
  std::chrono::seconds sessionLifetime = admin::AdminSessions::kMaxSessionLifetime;
};

// Listens on the configuration's admin_listen (read once; an empty value means
// the default 127.0.0.1:7075, never every interface) and serves on the calling
// thread until runToken is cancelled (then shuts down with a 3 s grace and
// returns success) or listening fails (returns that error at once). Handlers
// run on worker threads, concurrently. Requests that a foreign web page could
// have sent (an Origin other than the server's own, a Host that is no IP
// literal, "localhost" or the listen host) are refused with 403; requests
// that change anything without proof of the admin key, with 401.
Result<> serveAdmin(const std::shared_ptr<App>& app, AdminAccessSettings access, std::stop_token runToken);

}  // namespace vortlin
