// A text in double quotes for error messages and help texts, whatever bytes
// it holds. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortlin {

// Texts longer than this are cut in error texts, which must stay small
// enough for a log line and a reply frame whatever a peer sent.
inline constexpr std::size_t kMaxQuotedBytes = 1024;

// `text` in double quotes with control bytes, quotes and backslashes escaped
// (\r, \n, \t, \x00...), so that error texts stay on one line. A text
// longer than kMaxQuotedBytes is cut there (never inside a UTF-8 sequence)
// and followed by its length: "abc"... (5000000 bytes).
std::string quoted(std::string_view text);

}  // namespace vortlin
