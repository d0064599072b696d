// The headers of a request or an answer, as the relay carries them.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vortlin {

// Header name -> values in order. std::map orders names by bytes, which is the
// order in which they are written.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

}  // namespace vortlin
