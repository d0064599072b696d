// Starting other programs (systemctl, the desktop's URL opener). POSIX only.
// Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vortlin::posix {

// Runs argv (argv[0] searched in PATH unless it holds a "/") with standard
// input and output on /dev/null, and waits for it. Fails when it cannot be
// started or does not end with status 0; the message is then the program's
// standard error on one line, or else a description of how it ended.
Result<> runProgram(const std::vector<std::string>& argv);

// Starts argv with all standard streams on /dev/null and does not wait for it.
Result<> startProgram(const std::vector<std::string>& argv);

// As startProgram, but as the account `user`: its user and group ids and its
// own groups, with HOME, USER and LOGNAME of that account and, when the
// account has one, its session's runtime folder and message bus (so that a
// desktop program finds its session). Fails when there is no such account.
// REQUIRES: the process may change its user (it runs as root).
Result<> startProgramAs(const std::vector<std::string>& argv, const std::string& user);

}  // namespace vortlin::posix
