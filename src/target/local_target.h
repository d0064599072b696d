// A tunnel's local target: its URL, parsed once per connection run, and the
// URL of each request to it. Pure; safe from any thread.
#pragma once

#include <boost/url/url.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace vortlin {

// The tunnel's local URL, parsed once per connection run and then only read.
struct LocalTarget {
  std::optional<boost::urls::url> url;
  std::string parseError;  // why `url` is empty: every request is answered with it
  // The tunnel's trusted certificate digest, carried into every request. One
  // value per forwarding loop, whose transfers share their connections.
  std::optional<CertificateDigest> trustedCertificate;

  static LocalTarget parse(std::string_view localURL);
};

// The URL to request for `path` ("/p?q"): the local path without trailing
// "/" followed by the path piece, percent-encoded (letters, digits and
// -_.~$&+,/:;=@ stay), then "?" and the query exactly as received, or the
// local URL's own query when `path` has no "?".
std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path);
// The length of what buildTargetURL gives, without building it.
std::size_t targetURLLength(const boost::urls::url_view_base& local, std::string_view path);

}  // namespace vortlin
