// "host:port" texts: dial and listen addresses from the configuration, Host
// headers, the authority of an Origin, NO_PROXY entries. One reading for all
// of them, so that "[::1]:80", "::1" and "h:" mean the same thing everywhere.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vortlin {

// Views into the text that was split.
struct HostPort {
  std::string_view host;   // without the brackets around an IPv6 address
  std::string_view port;   // as written, not checked; empty when absent or written empty ("h:")
  bool hasPort = false;    // a ":" followed the host
  bool bracketed = false;  // the host was written in brackets ("[::1]")
};

// Whether the text must name a port. An address to dial or listen on must;
// a Host header, an origin's authority or a NO_PROXY entry may leave it out.
enum class PortIs { Required, Optional };

// Splits "host:port". A host holding ":" (IPv6) must be written in brackets,
// which must then be followed by nothing or by ":" and the port. Either part
// may be empty (":80" is every interface, "h:" the default port).
//
// PortIs::Required: the text must end in ":port", and only the last ":"
// separates, so an unbracketed host holding ":" is refused.
// PortIs::Optional: "h" and "[::1]" are hosts without a port, and a text with
// several ":" and no brackets is a bare IPv6 address without one ("::1", as
// NO_PROXY lists write it).
//
// Errors give the reason only: "missing port in address", "too many colons
// in address", "missing ']' in address", "unexpected text after ']'".
Result<HostPort> splitHostPort(std::string_view text, PortIs port);

// The host of `text` read with PortIs::Optional ("[::1]:80" gives "::1",
// "::1" stays "::1"); the whole text when it does not read.
std::string_view hostOfHostPort(std::string_view text);

// A port written as a number: 1 to 5 decimal digits, at most 65535.
std::optional<unsigned short> portNumber(std::string_view port);

// "host:port", with the host in brackets when it holds ":" (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace vortlin
