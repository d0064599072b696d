/*
 * Returns at the first part of a request that breaks a rule, with the offending name quoted in the
 * message.
 */
#include "target/request_checks.h"

#include "json/quoted.h"
#include "target/header_names.h"

namespace vortlin {

Result<> checkMethod(std::string_view method) {
  if (!isHTTPToken(method)) return fail("invalid HTTP method " + quoted(method));
  return {};
}

Result<> checkHeaderFields(const HeaderMap& headers) {
  for (const auto& [name, values] : headers) {
    if (!isHTTPToken(name)) return fail("invalid header field name " + quoted(name));
    for (const auto& value : values) {
      // The message quotes the name and leaves the value out.
      if (hasLineBreakOrNul(value)) return fail("invalid header field value for " + quoted(name));
    }
  }
  return {};
}

}  // namespace vortlin
