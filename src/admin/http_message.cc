#include "admin/http_message.h"

#include <algorithm>
#include <ostream>

#include <boost/beast/http/status.hpp>

namespace vortlin::admin {

std::string_view statusText(int status) {
  const auto text = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string_view(text.data(), text.size());
}

namespace {
// The returned view points into the list, so it is valid only until that header is changed or
// removed.
std::optional<std::string_view> findHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseASCII(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const { return findHeader(headers, name); }

std::vector<std::string_view> HttpRequest::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const auto& [k, v] : headers) {
    if (equalsIgnoreCaseASCII(k, name)) values.emplace_back(v);
  }
  return values;
}

// Removal comes first, so the header moves to the end of the list. `name` must not be a view of a
// name stored in this response, as it would dangle before being copied.
void HttpResponse::setHeader(std::string_view name, std::string value) {
  removeHeader(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void HttpResponse::removeHeader(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equalsIgnoreCaseASCII(h.first, name); });
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const { return findHeader(headers, name); }

}  // namespace vortlin::admin
