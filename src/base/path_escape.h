// Writing a URL path: which bytes stay as they are and which become "%XX".
// One rule for the admin server's redirects and for the requests the agent
// sends to local targets, so that a path reads the same on both roads:
// letters, digits and "-_.~$&+,/:;=@" stay; every other byte (among them
// "%", "?", "#", blanks, quotes and non-ASCII) is escaped with upper-case
// hexadecimal digits. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortlin {

// Whether byte `c` stays as it is in a written path.
bool keptInPath(unsigned char c) noexcept;

// The length of `path` once written.
std::size_t escapedPathLength(std::string_view path) noexcept;

// Appends `path`, written, to `out`.
void appendEscapedPath(std::string& out, std::string_view path);

}  // namespace vortlin
