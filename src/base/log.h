// The process-wide logger: no levels, one whole line at a time, each line
// prefixed with the local date and time ("2006/01/02 15:04:05 "). Until
// teeToStdoutAndFile() is called it writes to standard error; afterwards to
// standard output and then to the file. Safe for concurrent use; logging never
// fails its caller.
//
// Messages carry texts from outside (a gateway's refusal, a peer's error, a
// request target), so every message is made safe before it is written: control
// characters are written escaped ("\n", "\x1b"), so no text can end a line
// early or forge a line of its own, and the message is cut to
// kMaxMessageBytes, so no text can make one line large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vortlin::log {

inline constexpr std::size_t kMaxMessageBytes = 4096;

// Writes one line; a line feed is added unless the message ends with one.
void line(std::string_view message);

// The message as line() writes it, without prefix and line feed: control
// characters (C0, DEL, C1) escaped, then cut at a character boundary to at
// most kMaxMessageBytes with a note of how much was left out. One final line
// feed of the message is dropped, not escaped.
std::string safeMessage(std::string_view message);

// The log file's size bound. Before a line would take the file past
// maxBytes, the file is closed and renamed to path.1 (path.1 to path.2, and
// so on; path.<keep> is dropped) and a fresh file is opened with `open`, so
// the folder never holds more than (keep + 1) * maxBytes of log.
struct FileRotation {
  std::string path;
  std::uintmax_t maxBytes = std::uintmax_t{10} << 20;
  int keep = 3;
  // Opens `path` for appending, creating it; nullptr on failure (the line
  // then reaches standard output only, and the next line tries again).
  std::function<std::FILE*(const std::string& path)> open;
};

// From now on every line goes to standard output and then to `file`, opened
// on rotation.path; the logger owns the file from here on. A failing standard
// output does not keep a line from the file: a service has no console.
void teeToStdoutAndFile(std::FILE* file, FileRotation rotation);

// Tests only: back to standard error, with an optional sink replacing it.
// Closes a file handed over by teeToStdoutAndFile.
void resetForTesting(std::FILE* sink = nullptr);

}  // namespace vortlin::log
