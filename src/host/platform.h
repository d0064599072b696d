// What differs per operating system, behind one small seam. Implemented in
// host/posix/ (Linux: systemd) and host/win32/ (Windows service control manager).
#pragma once

#include <string>

#include "base/error.h"

namespace vortlin::platform {

// True only when the platform reports, without error, that the service
// manager started this process without naming the "service" command (the
// Windows service control manager). False where the service manager always
// names it (systemd runs the unit's "service" command).
bool startedByServiceManager();

// Runs the agent as a service: hands the process to the service manager's
// dispatcher (Windows) or reports to systemd (Linux) and returns when the
// service has stopped; on Windows the process ends there instead, with the
// service's exit code. When no service manager started the process it
// returns at once without output.
void runAsService(const std::string& configPath);

// Runs one management command ("install", "uninstall", "start", "stop",
// "open"; already lower-cased), prints its one line on standard output and
// returns the exit status (0 or 1).
int handlePlatformCommand(const std::string& command, const std::string& configPath);

// Absolute path of the running executable.
Result<std::string> executablePath();

// Opens `url` with the desktop's URL handler, without waiting; failures ignored.
void openURL(const std::string& url);

// The service as the service manager defines it, for a support bundle: the
// systemd unit with its drop-ins (Linux), the Windows service's settings
// (Windows). Fails when there is no such service.
Result<std::string> serviceDefinition();

// The operating system's name, version and architecture, on one line.
std::string operatingSystem();

// While it lives, this process's console shows UTF-8 text as written (a
// Windows console starts in a legacy code page, which it gets back
// afterwards: the console outlives the process); nothing where consoles take
// UTF-8 anyway.
class UTF8Console {
 public:
  UTF8Console();
  ~UTF8Console();
  UTF8Console(const UTF8Console&) = delete;
  UTF8Console& operator=(const UTF8Console&) = delete;

 private:
  [[maybe_unused]] unsigned previous_ = 0;  // Windows: the code page before, 0 for none
};

}  // namespace vortlin::platform
