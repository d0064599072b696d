// What a request to a local target must satisfy before any of it is sent:
// a method and header names that are HTTP tokens, header values that cannot
// end or split a header line. The forwarding code checks a relayed request
// with these before building it, and every transfer checks again before it
// is prepared, whoever built the request. Pure; safe from any thread.
#pragma once

#include <string_view>

#include "base/error.h"
#include "target/header_map.h"

namespace vortlin {

// Fails with "invalid HTTP method \"M\"" when `method` is not an HTTP token.
Result<> checkMethod(std::string_view method);

// Fails with "invalid header field name \"N\"" for a name that is not an
// HTTP token, or "invalid header field value for \"N\"" for a value holding
// CR, LF or NUL; the first such header in the map's order is named.
Result<> checkHeaderFields(const HeaderMap& headers);

}  // namespace vortlin
