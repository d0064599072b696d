// A byte count as error texts give it.
#pragma once

#include <cstddef>
#include <string>

namespace vortlin {

// "10 MiB" for whole mebibytes, else the byte count ("1000 bytes").
inline std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0 && bytes != 0) return std::to_string(bytes / kMiB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace vortlin
