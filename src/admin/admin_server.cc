#include "admin/admin_server.h"

#include "admin/browser_policy.h"
#include "admin/handlers.h"
#include "admin/http_server.h"
#include "base/host_port.h"
#include "runtime/app.h"

namespace vortlin {

namespace {
// An empty admin_listen is read as "not set": the default, reachable from this
// machine only. Listening on every interface instead would publish an API
// without login to the whole network.
constexpr std::string_view kDefaultAdminListen = "127.0.0.1:7075";
}  // namespace

Result<> serveAdmin(const std::shared_ptr<App>& app, std::stop_token runToken) {
  std::string address = app->config().AdminListen;
  if (address.empty()) address = std::string(kDefaultAdminListen);

  auto router = admin::newAdminRouter(app, std::string(hostOfHostPort(address)));
  admin::HttpServerOptions options;
  options.replyHeaders = admin::adminReplyHeaders();
  auto server = admin::HttpServer::listen(address, std::move(router), std::move(options));
  if (!server) return fail(server.error());

  admin::HttpServer& s = **server;
  std::stop_callback onStop(runToken, [&s] { s.shutdown(); });
  return s.serve();
}

}  // namespace vortlin
