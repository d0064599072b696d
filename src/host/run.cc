#include "host/run.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "admin/admin_server.h"
#include "base/detached_thread.h"
#include "base/log.h"
#include "build_constants.h"
#include "runtime/app.h"
#include "runtime/health.h"
#include "runtime/supervisor.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vortlin {
namespace {

namespace fs = std::filesystem;

#ifndef _WIN32
Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Creates `dir` and every missing parent with `mode` (before the umask);
// existing folders are fine.
Result<> makeFolders(const fs::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", dir.string(), ENOTDIR));
  }
  fs::path parent = dir.parent_path();
  if (parent != dir) {
    if (auto r = makeFolders(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", dir.string(), err));
  }
  return {};
}

Result<std::FILE*> openAppend(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return fail(osError("open", file.string(), errno));
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) {
    int err = errno;
    ::close(fd);
    return fail(osError("open", file.string(), err));
  }
  return f;
}
#else
Result<> makeFolders(const fs::path& dir, int) {
  std::error_code ec;
  if (dir.empty()) return {};
  fs::create_directories(dir, ec);
  if (ec) return fail("mkdir " + dir.string() + ": " + ec.message());
  return {};
}

Result<std::FILE*> openAppend(const fs::path& file) {
  std::FILE* f = std::fopen(file.string().c_str(), "ab");
  if (!f) return fail("open " + file.string() + ": " + std::strerror(errno));
  return f;
}
#endif

}  // namespace

Result<> setupLogging(const std::string& configPath) {
  fs::path dir = fs::path(configPath).parent_path() / "logs";
  if (auto r = makeFolders(dir, 0750); !r) return r;
  const fs::path path = dir / "agent.log";
  auto file = openAppend(path);
  if (!file) return fail(file.error());
  // A peer that makes the agent log without end must not fill the disk: the
  // file is rotated by size (agent.log.1 ... agent.log.3 kept).
  log::FileRotation rotation;
  rotation.path = path.string();
  rotation.open = [](const std::string& p) -> std::FILE* {
    auto f = openAppend(fs::path(p));
    return f ? *f : nullptr;
  };
  log::teeToStdoutAndFile(*file, std::move(rotation));
  return {};
}

Result<> runApplication(std::stop_token runToken, const std::string& configPath, const Config& cfg) {
  if (auto r = setupLogging(configPath); !r) log::line("log file unavailable: " + r.error().message());

  std::shared_ptr<App> app = App::newApp(configPath, cfg);

  // Neither task is waited for: both end on their own when the token is
  // cancelled, and each holds the App it needs.
  if (auto started = startDetached([app, runToken] { supervisor(app, runToken); }); !started) {
    return fail("supervisor: " + started.error().message());
  }
  if (auto started = startDetached([app, runToken] { healthLoop(app, runToken); }); !started) {
    return fail("health checks: " + started.error().message());
  }

  log::line("Vortlin Links Agent v" + std::string(agentVersion));
  log::line("agent: " + cfg.AgentID);
  log::line("admin UI: http://" + cfg.AdminListen);
  if (!cfg.TLS) {
    // Allowed for development gateways, but every registration carries the
    // device token: the operator must see that it leaves in the clear.
    log::line("warning: tls is off: the device token travels unencrypted to the gateway " + cfg.Server);
  }

  return serveAdmin(app, std::move(runToken));
}

}  // namespace vortlin
