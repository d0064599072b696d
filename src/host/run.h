// The run routine shared by the console run and the service run.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vortlin {

// Sets up the log file beside the configuration, builds the App, starts the
// supervisor and the health loop, logs the banner and serves the admin
// interface until runToken is cancelled. Returns the admin server's result.
Result<> runApplication(std::stop_token runToken, const std::string& configPath, const Config& cfg);

// Opens logs/agent.log beside the configuration file and tees the logger to it.
Result<> setupLogging(const std::string& configPath);

}  // namespace vortlin
