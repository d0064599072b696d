#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/detached_thread.h"
#include "host/open_command.h"
#include "host/platform.h"
#include "host/posix/process.h"
#include "host/posix/systemd.h"
#include "host/service_handler.h"
#include "sys/files.h"

namespace vortlin::platform {
namespace {

// Reports to systemd over NOTIFY_SOCKET: running is READY=1, stop pending is
// STOPPING=1. Remembers the last status for change requests. Thread-safe.
class SystemdDispatcher : public service::ServiceDispatcher {
 public:
  explicit SystemdDispatcher(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  void report(const service::Status& status) override {
    {
      std::lock_guard lock(mu_);
      last_ = status;
    }
    // A lost notification is not fatal to the run; systemd's own time limits apply.
    if (status.state == service::State::Running) (void)systemd::notify(socketPath_, "READY=1");
    if (status.state == service::State::StopPending) (void)systemd::notify(socketPath_, "STOPPING=1");
  }

  service::Status last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const std::string socketPath_;
  std::mutex mu_;
  service::Status last_;  // guarded by mu_
};

int report(const Result<>& result, std::string_view success) {
  if (!result) {
    std::cout << "ERROR: " << result.error().message() << "\n" << std::flush;
    return 1;
  }
  std::cout << success << "\n" << std::flush;
  return 0;
}

// The account whose browser shows the page: the one that ran `open`, or,
// under sudo, the one that ran sudo. A browser never runs as root: it reads
// whatever the web sends it. Returns false when no browser was started.
bool openForDesktopUser(const std::string& url) {
  if (::geteuid() != 0) {
    openURL(url);
    return true;
  }
  const char* invoker = std::getenv("SUDO_USER");
  if (invoker == nullptr || *invoker == '\0' || std::string_view(invoker) == "root") return false;
  (void)posix::startProgramAs({"xdg-open", url}, invoker);
  return true;
}

int openAdminPage(const std::string& configPath) {
  const OpenPlan plan = planOpen(configPath);
  const bool opened = openForDesktopUser(plan.url);
  std::cout << plan.line << (opened ? "" : " (sin navegador: no se abre como root)") << "\n" << std::flush;
  return 0;
}

}  // namespace

bool startedByServiceManager() { return false; }

void runAsService(const std::string& configPath) {
  const char* socketEnv = std::getenv("NOTIFY_SOCKET");
  if (!socketEnv || !*socketEnv) return;  // not started by systemd: nothing to do

  // SIGTERM is the stop request. Blocked before any thread starts so that
  // every thread inherits the mask and only the watcher below receives it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  auto dispatcher = std::make_shared<SystemdDispatcher>(socketEnv);
  auto inbox = std::make_shared<service::ServiceInbox>();
  auto watcher = startDetached([dispatcher, inbox, term] {
    for (;;) {
      int sig = 0;
      if (sigwait(&term, &sig) == 0 && sig == SIGTERM) {
        inbox->postChange(service::ChangeRequest{service::controlStop, dispatcher->last()});
      }
    }
  });
  if (!watcher) {
    // Without the watcher nothing could stop the service.
    std::cerr << "service: the stop watcher could not start: " << watcher.error().message() << std::endl;
    std::_Exit(1);
  }

  std::uint32_t code = service::runServiceHandler(*dispatcher, inbox, service::agentRunRoutine(configPath));
  // The exit status is systemd's view of the service's exit code. Tasks of
  // the run may still be winding down: end without destructors.
  std::fflush(nullptr);
  std::_Exit(static_cast<int>(code));
}

int handlePlatformCommand(const std::string& command, const std::string& configPath) {
  if (command == "install") return report(systemd::installService(configPath), "Servicio Vortlin Links instalado.");
  if (command == "uninstall") return report(systemd::uninstallService(), "Servicio Vortlin Links eliminado.");
  if (command == "start") return report(systemd::controlService(true), "Servicio iniciado.");
  if (command == "stop") return report(systemd::controlService(false), "Servicio detenido.");
  if (command == "open") return openAdminPage(configPath);
  std::cout << "ERROR: comando desconocido: " << command << "\n" << std::flush;
  return 1;
}

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(std::string("readlink /proc/self/exe: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) return fail("readlink /proc/self/exe: path too long");
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

void openURL(const std::string& url) { (void)posix::startProgram({"xdg-open", url}); }

Result<std::string> serviceDefinition() { return systemd::unitDefinition(); }

std::string operatingSystem() {
  // The distribution's own name for itself, then the kernel's.
  std::string name = "Linux";
  const sys::FileContent release = sys::readWholeFile("/etc/os-release");
  for (std::size_t at = 0; !release.error && at < release.data.size();) {
    std::size_t end = release.data.find('\n', at);
    if (end == std::string::npos) end = release.data.size();
    std::string_view line(release.data.data() + at, end - at);
    if (line.starts_with("PRETTY_NAME=")) {
      line.remove_prefix(12);
      if (line.size() >= 2 && line.front() == '"' && line.back() == '"') line = line.substr(1, line.size() - 2);
      name = std::string(line);
    }
    at = end + 1;
  }
  struct utsname u {};
  if (::uname(&u) == 0) name += std::string(", ") + u.sysname + " " + u.release + " " + u.machine;
  return name;
}

UTF8Console::UTF8Console() = default;
UTF8Console::~UTF8Console() = default;

}  // namespace vortlin::platform
#endif
