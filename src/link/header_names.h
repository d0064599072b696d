// HTTP header name helpers shared by the forwarding code and the
// development gateway. Pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vortlin {

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not
// an HTTP token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when `text` is a non-empty HTTP token (RFC 9110 tchar*).
bool isHTTPToken(std::string_view text);

// True when `text` holds CR, LF or NUL, which would end or split a header line.
bool hasLineBreakOrNul(std::string_view text);

// Texts longer than this are cut in error texts, which must stay small
// enough for a log line and a reply frame whatever a peer sent.
inline constexpr std::size_t kMaxQuotedBytes = 1024;

// `text` in double quotes with control bytes, quotes and backslashes escaped
// (\r, \n, \t, \x00...), so that error texts stay on one line. A text
// longer than kMaxQuotedBytes is cut there and followed by its length:
// "abc"... (5000000 bytes).
std::string quoted(std::string_view text);

}  // namespace vortlin
