#include "admin/admin_server.h"

#include "admin/admin_access.h"
#include "admin/browser_policy.h"
#include "admin/handlers.h"
#include "admin/http_server.h"
#include "base/host_port.h"
#include "runtime/app.h"

namespace vortlin {

namespace {
// An empty admin_listen is read as "not set": the default, reachable from this
// machine only. Listening on every interface instead would publish the page
// and the reads of the API to the whole network.
constexpr std::string_view kDefaultAdminListen = "127.0.0.1:7075";
}  // namespace

Result<> serveAdmin(const std::shared_ptr<App>& app, AdminAccessSettings access, std::stop_token runToken) {
  std::string address = app->config().AdminListen;
  if (address.empty()) address = std::string(kDefaultAdminListen);

  admin::AdminAccess::Options options;
  options.sessions.sessionLifetime = access.sessionLifetime;
  auto router = admin::newAdminRouter(app, std::string(hostOfHostPort(address)),
                                      std::make_shared<admin::AdminAccess>(std::move(access.key), std::move(options)));
  admin::HttpServerOptions serverOptions;
  serverOptions.replyHeaders = admin::adminReplyHeaders();
  auto server = admin::HttpServer::listen(address, std::move(router), std::move(serverOptions));
  if (!server) return fail(server.error());

  admin::HttpServer& s = **server;
  std::stop_callback onStop(runToken, [&s] { s.shutdown(); });
  return s.serve();
}

}  // namespace vortlin
