// What the admin interface tells browsers about its replies. A foreign page
// that could load the admin page in a frame would have the operator's clicks
// drive it, with the operator's session: the framed page's own requests are
// same-origin and pass the request guard. Every reply therefore forbids being
// framed, type guessing and Referer leaks, and the page may run only its own
// inline script and style and talk only to its own origin.
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "admin/http_message.h"

namespace vortlin::admin {

// X-Frame-Options DENY, a Content-Security-Policy that loads nothing and
// allows no framing, X-Content-Type-Options nosniff, Referrer-Policy
// no-referrer. The HTTP server adds each to every reply that does not set it.
HeaderList adminReplyHeaders();

// The Content-Security-Policy for an HTML page whose only active content is
// its inline <script> and <style> elements: each is allowed by its SHA-256
// hash, requests go only to the page's own origin, nothing may frame it.
// Inline event-handler attributes and injected markup do not run under it.
std::string inlinePagePolicy(std::string_view html);

}  // namespace vortlin::admin
