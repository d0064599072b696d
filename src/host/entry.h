// The program entry: parses the command line and dispatches to a management
// command, the service run or the console run. Runs on the main thread.
#pragma once

#include <string>

namespace vortlin {

// Returns the process's exit status. A fatal failure of the console run does
// not return: it logs one line and ends the process with status 1 at once,
// as the run's tasks are still running then.
int runMain(int argc, char** argv);

// Logs `message` and ends the process with status 1 without running
// destructors (other threads may still be using the logger).
[[noreturn]] void fatal(const std::string& message);

}  // namespace vortlin
