// The process-wide logger: no levels, one whole line at a time, each line
// prefixed with the local date and time ("2006/01/02 15:04:05 "). Until
// setLogFile() is called it writes to standard error; afterwards to standard
// output and then to the file. Safe for concurrent use; logging never fails
// its caller.
#pragma once

#include <cstdio>
#include <string_view>

namespace vortlin::log {

// Writes one line; a line feed is added unless the message ends with one.
void line(std::string_view message);

// From now on every line goes to standard output and then to `file` (which the
// logger does not own and never closes). A failing standard output does not
// keep a line from the file: a service has no console.
void teeToStdoutAndFile(std::FILE* file);

// Tests only: back to standard error, with an optional sink replacing it.
void resetForTesting(std::FILE* sink = nullptr);

}  // namespace vortlin::log
