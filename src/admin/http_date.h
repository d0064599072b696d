// The Date header's text (RFC 9110 IMF-fixdate). Pure; safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace vortlin::admin {

// `when` as "Mon, 02 Jan 2006 15:04:05 GMT" (UTC, whole seconds, English
// names), without locale or platform time functions.
std::string httpDate(std::chrono::system_clock::time_point when);

}  // namespace vortlin::admin
