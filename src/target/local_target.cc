#include "target/local_target.h"

#include <boost/url/parse.hpp>

#include "base/path_escape.h"
#include "json/quoted.h"

namespace vortlin {

LocalTarget LocalTarget::parse(std::string_view localURL) {
  LocalTarget t;
  auto parsed = boost::urls::parse_uri(localURL);
  if (!parsed) {
    t.parseError = "parse " + quoted(localURL) + ": invalid URL (" + parsed.error().message() + ")";
  } else if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    t.parseError = "parse " + quoted(localURL) + ": missing host";
  } else {
    t.url.emplace(*parsed);
  }
  return t;
}

namespace {

// The pieces of the URL to request for `path`, before they are written out.
// The relayed path is only looked at, never copied: it can be many mebibytes.
struct TargetURLParts {
  std::string localPath;     // decoded, without trailing "/"
  std::string_view relayed;  // the path piece of `path`, decoded
  std::string_view query;    // written as it is, after "?"; empty: none

  TargetURLParts(const boost::urls::url_view_base& local, std::string_view path) : localPath(local.path()) {
    const auto question = path.find('?');
    while (!localPath.empty() && localPath.back() == '/') localPath.pop_back();
    relayed = path.substr(0, question);
    if (question != std::string_view::npos) {
      query = path.substr(question + 1);
    } else if (local.has_query()) {
      query = local.encoded_query();
    }
  }

  // A path after a host always starts with "/".
  bool needsSlash() const {
    const std::string_view first = localPath.empty() ? relayed : std::string_view(localPath);
    return !first.empty() && first.front() != '/';
  }

  std::size_t length(const boost::urls::url_view_base& local) const {
    return local.scheme().size() + 3 + local.encoded_authority().size() + (needsSlash() ? 1 : 0) +
           escapedPathLength(localPath) + escapedPathLength(relayed) + (query.empty() ? 0 : 1 + query.size());
  }
};

}  // namespace

std::size_t targetURLLength(const boost::urls::url_view_base& local, std::string_view path) {
  return TargetURLParts(local, path).length(local);
}

std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path) {
  const TargetURLParts parts(local, path);
  std::string out;
  out.reserve(parts.length(local));
  out.append(local.scheme());
  out.append("://");
  out.append(local.encoded_authority());
  if (parts.needsSlash()) out.push_back('/');
  appendEscapedPath(out, parts.localPath);
  appendEscapedPath(out, parts.relayed);
  if (!parts.query.empty()) {
    out.push_back('?');
    out.append(parts.query);
  }
  return out;
}

}  // namespace vortlin
