// An instant as the status and activity documents write it.
#pragma once

#include <chrono>
#include <string>

namespace vortlin {

// RFC 3339 in the local time zone with up to nine fraction digits: the
// fraction loses its trailing zeros (and its dot when it is zero), a zero
// offset is written "Z", other offsets as +hh:mm (seconds of odd historical
// offsets are dropped). Thread-safe.
std::string formatInstant(std::chrono::system_clock::time_point t);

}  // namespace vortlin
