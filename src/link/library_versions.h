// The OpenSSL and libcurl the agent runs with, as reports name them: each
// library's version as the library itself gives it at run time ("3.0.19",
// "7.88.1").
#pragma once

#include <string>

namespace vortlin {

struct LibraryVersions {
  std::string openssl;
  std::string libcurl;
};

// Read on first use; safe from any thread.
const LibraryVersions& libraryVersions();

}  // namespace vortlin
