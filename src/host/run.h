// The run routine shared by the console run and the service run.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

// The environment variable that makes admin sessions end sooner than the 12 h
// they last at most, in seconds (tests of the expiry use it). It can only
// shorten them: a value that is not a whole number of seconds below 12 h is
// ignored.
inline constexpr const char* kAdminSessionSecondsVariable = "VORTLIN_ADMIN_SESSION_SECONDS";

// The session lifetime that the variable's value `setting` (nullptr when
// unset) asks for.
std::chrono::seconds adminSessionLifetime(const char* setting);

// Sets up the log file beside the configuration, loads or makes the admin key
// beside it (failing when it cannot), builds the App, starts the supervisor
// and the health loop, logs the banner and serves the admin interface until
// runToken is cancelled. Returns the admin server's result.
Result<> runApplication(std::stop_token runToken, const std::string& configPath, const Config& cfg);

// logs/agent.log beside the configuration file.
std::string logFilePath(const std::string& configPath);

// Opens logFilePath() and tees the logger to it.
Result<> setupLogging(const std::string& configPath);

}  // namespace vortlin
