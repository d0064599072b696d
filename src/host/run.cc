#include "host/run.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "admin/admin_key.h"
#include "admin/admin_server.h"
#include "base/detached_thread.h"
#include "base/log.h"
#include "build_constants.h"
#include "runtime/app.h"
#include "runtime/health.h"
#include "runtime/supervisor.h"
#include "sys/files.h"
#include "sys/free_memory.h"

namespace vortlin {

namespace fs = std::filesystem;

std::string logFilePath(const std::string& configPath) {
  return (fs::path(configPath).parent_path() / "logs" / "agent.log").string();
}

Result<> setupLogging(const std::string& configPath) {
  const fs::path path = logFilePath(configPath);
  if (auto r = sys::makeFolders(path.parent_path().string(), 0750); !r) return r;
  auto file = sys::openForAppend(path.string());
  if (!file) return fail(file.error());
  // A peer that makes the agent log without end must not fill the disk: the
  // file is rotated by size (agent.log.1 ... agent.log.3 kept).
  log::FileRotation rotation;
  rotation.path = path.string();
  rotation.open = [](const std::string& p) -> std::FILE* {
    auto f = sys::openForAppend(p);
    return f ? *f : nullptr;
  };
  log::teeToStdoutAndFile(*file, std::move(rotation));
  return {};
}

std::chrono::seconds adminSessionLifetime(const char* setting) {
  constexpr std::chrono::seconds kMax = admin::AdminSessions::kMaxSessionLifetime;
  if (setting == nullptr || *setting == '\0') return kMax;
  const std::string_view text(setting);
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds >= kMax.count()) return kMax;
  return std::chrono::seconds(seconds);
}

Result<> runApplication(std::stop_token runToken, const std::string& configPath, const Config& cfg) {
  if (auto r = setupLogging(configPath); !r) log::line("log file unavailable: " + r.error().message());
  // Without its key nobody could change the agent: it does not start.
  auto key = admin::loadOrCreateAdminKey(admin::adminKeyPath(configPath));
  if (!key) return fail(std::move(key.error()));
  const std::chrono::seconds sessionLifetime = adminSessionLifetime(std::getenv(kAdminSessionSecondsVariable));

  // Every relayed request allocates and frees libcurl's receive buffer and
  // its reply frame: glibc handed those pages back after each burst and
  // faulted them in again for the next one (about a tenth of the agent's CPU
  // at 1 KiB). A forwarding loop that goes idle hands them back itself.
  // Bodies of a mebibyte and more get mappings of their own: kept in the
  // heap (where glibc's own adjustment also ends up putting them), the next
  // one was made beside the last, and the agent grew by a body's size after
  // a run of 10 MiB replies.
  sys::keepFreedMemoryForReuse(1024 * 1024, 8 * 1024 * 1024);

  std::shared_ptr<App> app = App::newApp(configPath, cfg);

  // Neither task is waited for: both end on their own when the token is
  // cancelled, and each holds the App it needs.
  if (auto started = startDetached([app, runToken] { supervisor(app, runToken); }); !started) {
    return fail("supervisor: " + started.error().message());
  }
  if (auto started = startDetached([app, runToken] { healthLoop(app, runToken); }); !started) {
    return fail("health checks: " + started.error().message());
  }

  log::line("Vortlin Links Agent v" + std::string(kAgentVersion));
  log::line("agent: " + cfg.AgentID);
  log::line("admin UI: http://" + cfg.AdminListen);
  if (key->created) log::line("admin key created: " + admin::adminKeyPath(configPath));
  if (sessionLifetime < admin::AdminSessions::kMaxSessionLifetime) {
    log::line("admin sessions end after " + std::to_string(sessionLifetime.count()) + " s (" +
              std::string(kAdminSessionSecondsVariable) + ")");
  }
  if (!cfg.TLS) {
    // Allowed for development gateways, but every registration carries the
    // device token: the operator must see that it leaves in the clear.
    log::line("warning: tls is off: the device token travels unencrypted to the gateway " + cfg.Server);
  }

  return serveAdmin(app, AdminAccessSettings{std::move(key->key), sessionLifetime}, std::move(runToken));
}

}  // namespace vortlin
