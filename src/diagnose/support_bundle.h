// The support bundle: one .zip a technician sends to the vendor, with what
// the vendor asks for on the phone — the diagnosis, the running agent's
// documents, the configuration without its token, the end of the log, the
// versions, the system and the service definition. Every file is scrubbed of
// the secrets first (secret_scrub.h) and a table of contents names each one.
// Pure: the caller gathers the files.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin {

struct BundleFile {
  std::string name;         // path inside the archive, ASCII
  std::string description;  // one line for the table of contents (Spanish)
  std::string content;
};

// The table of contents inside every bundle.
inline constexpr std::string_view kBundleContentsName = "LEEME.txt";

// The archive's bytes: `files` in order after the table of contents, every
// one dated `now` and scrubbed of `secrets`.
Result<std::string> supportBundle(const std::vector<BundleFile>& files, const std::vector<std::string>& secrets,
                                  std::time_t now);

// The last `count` lines of a log whose older part (the rotated file) is
// `older` and newer part `newer`; a last line without its line feed counts.
std::string lastLines(std::string_view older, std::string_view newer, std::size_t count);

}  // namespace vortlin
