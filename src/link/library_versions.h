// The OpenSSL and libcurl the agent runs with, as reports name them (the
// metrics' build info): each library's version as the library itself gives
// it at run time, and for one built into the executable the source it was
// built from, as the build recorded it, e.g.
// "7.88.1 (bundled: Debian source 7.88.1-10+deb12u15, 5 project patches)";
// a system's shared library gives its version alone ("3.0.19").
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
