#include "host/entry.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/config_file.h"
#include "host/command_line.h"
#include "host/diagnose_command.h"
#include "host/platform.h"
#include "host/run.h"
#include "host/status_command.h"
#include "sys/descriptor_limit.h"

namespace vortlin {
namespace {

bool isManagementCommand(const std::string& command) {
  return command == "install" || command == "uninstall" || command == "start" || command == "stop" || command == "open";
}

int consoleRun(const std::string& configPath) {
  Result<Config> loaded = loadOrCreateConfig(configPath);
  if (!loaded) fatal(loaded.error().message());
  // The console run is never cancelled: it ends with an error or by a signal.
  std::stop_source never;
  if (auto r = runApplication(never.get_token(), configPath, *loaded); !r) fatal(r.error().message());
  return 0;
}

// `path` made absolute against the current folder; unchanged when the
// current folder cannot be read (the error then shows when the path is used).
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(path), ec);
  return ec ? path : abs.string();
}

}  // namespace

void fatal(const std::string& message) {
  log::line(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

int runMain(int argc, char** argv) {
#ifdef SIGPIPE
  // A closed standard output must not end the process (nor keep log lines
  // from the file); sockets report a closed peer as an error instead.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  sys::raiseDescriptorLimit();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string programName = argc > 0 ? argv[0] : "vortlin-links-agent";

  ParsedCommandLine parsed = parseCommandLine(programName, args, defaultConfigPath(), std::cout, std::cerr);
  if (parsed.exitStatus) return *parsed.exitStatus;
  const CommandLine& cl = parsed.line;

  if (isManagementCommand(cl.command)) {
    // The service starts in another folder than the one install runs in, so
    // it is given the path that names the same file from anywhere.
    std::string configPath = cl.configPath;
    if (cl.command == "install") configPath = absolutePath(configPath);
    return platform::handlePlatformCommand(cl.command, configPath);
  }
  if (cl.command == "status") return runStatusCommand(cl.configPath, std::cout);
  if (cl.command == "diagnose") return runDiagnoseCommand(cl, std::cout, std::cerr);
  if (cl.command == "service" || platform::startedByServiceManager()) {
    platform::runAsService(cl.configPath);
    return 0;
  }
  return consoleRun(cl.configPath);
}

}  // namespace vortlin
