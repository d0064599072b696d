// HTTP header name helpers shared by the forwarding code and the
// development gateway. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

// quoted(), for error texts that name a header or its value.
#include "json/quoted.h"

namespace vortlin {

// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case. A name holding a byte that is not
// an HTTP token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// True when `text` is a non-empty HTTP token (RFC 9110 tchar*).
bool isHTTPToken(std::string_view text);

// True when `text` holds CR, LF or NUL, which would end or split a header line.
bool hasLineBreakOrNul(std::string_view text);

}  // namespace vortlin
