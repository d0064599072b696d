// Keeps secrets (the device token, the admin key) out of texts that leave
// the machine, such as the support bundle: every occurrence of a secret is
// replaced in each form the agent's documents and files write it — as it
// is, escaped inside a JSON string, escaped in a log line, percent-encoded
// in a request path. Pure.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vortlin {

inline constexpr std::string_view kScrubbedSecret = "[secreto retirado]";

// `text` with every form of every non-empty secret replaced by kScrubbedSecret.
std::string scrubSecrets(std::string_view text, const std::vector<std::string>& secrets);

}  // namespace vortlin
