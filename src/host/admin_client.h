// One request to the admin API of the agent that runs with a configuration,
// as the `status`, `open` and `diagnose` commands make it: to the
// configuration's admin_listen (an unspecified host such as 0.0.0.0 is
// reached through loopback), within a few seconds, on a connection of its
// own. Runs on the calling thread; it starts no other.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vortlin {

struct AdminReply {
  int status = 0;
  std::string body;
};

// Sends `method` `target` with `headers` (and no body) and reads the whole
// reply. Fails with the network's text when no agent answers in time, or
// when the answer is no HTTP reply of a sensible size.
Result<AdminReply> adminRequest(const std::string& adminListen, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

// GET `path` with no credential: the body of a 200 answer; any other status
// fails as "HTTP <status>".
Result<std::string> fetchFromAgent(const std::string& adminListen, const std::string& path);

}  // namespace vortlin
