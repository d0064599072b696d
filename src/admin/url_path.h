// URL pieces the admin router needs, with the semantics browsers and common
// HTTP tooling expect: percent-decoding of paths and query components, the
// clean form of a path, escaping a path for a Location header, and reading one
// query parameter. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vortlin::admin {

// Decodes %XX escapes; "+" stays "+". nullopt when a "%" is not followed by
// two hex digits.
std::optional<std::string> unescapePath(std::string_view escaped);

// Like unescapePath, but "+" becomes a blank (query components).
std::optional<std::string> unescapeQueryComponent(std::string_view escaped);

// The canonical form of a request path: rooted, repeated slashes merged, "."
// segments dropped, ".." segments removing the segment before them (never
// going above the root). A trailing slash is kept; "" gives "/".
std::string cleanPath(std::string_view path);

// Escapes a decoded path for use in a URL, by the one rule of
// base/path_escape.h.
std::string escapePath(std::string_view path);

// The first value of `key` in an encoded query ("a=1&b=2"). Pairs are split on
// "&"; a pair containing ";" or a malformed escape is skipped; "+" is a blank.
// nullopt when the key is absent.
std::optional<std::string> firstQueryValue(std::string_view rawQuery, std::string_view key);

}  // namespace vortlin::admin
