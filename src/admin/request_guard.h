// Keeps web pages from driving the admin API. The API decides what the agent
// publishes, and the operator's browser may hold a session for it, so a page
// the operator happens to visit must not be able to use it through that
// browser (nor read what it shows):
//  - a request whose Origin header names another origin than this server's
//    own (scheme, host and port of the request's Host) is refused; so is the
//    opaque origin "null";
//  - a request whose Host is neither an IP literal, nor "localhost", nor the
//    host of the listen address is refused, which defeats DNS rebinding (a
//    foreign name made to resolve to this machine).
// The page itself, curl and local scripts send neither a foreign Origin nor a
// foreign Host and keep working. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "admin/http_message.h"

namespace vortlin::admin {

inline constexpr std::string_view kForeignOriginText = "origen no permitido";
inline constexpr std::string_view kForeignHostText = "host no permitido";

// True when `host` (a Host header, with or without port; empty allowed only
// for HTTP/1.0 callers, which cannot be browsers) may address this server.
bool isAllowedHost(std::string_view hostHeader, std::string_view listenHost);

// True when the Origin header value names exactly the origin "http://" + Host.
bool isSameOrigin(std::string_view origin, std::string_view hostHeader);

// The refusal text for `req`, or nullopt when it may go on.
std::optional<std::string_view> refusalFor(const HttpRequest& req, std::string_view listenHost);

}  // namespace vortlin::admin
