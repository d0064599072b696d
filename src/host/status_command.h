// The `status` command: asks the agent that runs with a configuration for its
// status document and prints one line per tunnel, for operators and for
// monitoring scripts. Runs on the main thread; it starts no other thread.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "runtime/app.h"

namespace vortlin {

// Exit statuses of `status`.
inline constexpr int kStatusAllConnected = 0;
inline constexpr int kStatusSomeDisconnected = 1;
inline constexpr int kStatusNoAgent = 3;

// Reads `admin_listen` from the configuration at `configPath` (nothing is
// created), fetches /api/status from that address within a few seconds and
// writes the tunnel lines to `out`. Returns kStatusAllConnected when every
// enabled tunnel is connected, kStatusSomeDisconnected when one is not, and
// kStatusNoAgent after an "ERROR:" line when no agent answers as one would.
int runStatusCommand(const std::string& configPath, std::ostream& out);

// The status document of an agent, as its admin API writes it.
Result<Status> decodeStatusDocument(std::string_view body);

// One line per tunnel of `status` (name, public address, connection, local
// target, last error), each ending with a line feed.
std::string statusLines(const Status& status);

// True when every enabled tunnel is connected.
bool allEnabledConnected(const Status& status);

}  // namespace vortlin
