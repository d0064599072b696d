#include "admin/response_text.h"

#include "admin/http_date.h"
#include "base/ascii.h"

namespace vortlin::admin {

std::string responseText(const HttpResponse& res, ReplyFraming framing, const HeaderList& replyHeaders,
                         std::chrono::system_clock::time_point now) {
  std::string out;
  out += framing.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  out += statusText(res.status);
  out += "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (equalsIgnoreCaseASCII(name, "Content-Length") || equalsIgnoreCaseASCII(name, "Connection")) continue;
    out += name + ": " + value + "\r\n";
  }
  for (const auto& [name, value] : replyHeaders) {
    if (!res.header(name)) out += name + ": " + value + "\r\n";
  }
  if (!res.header("Date")) out += "Date: " + httpDate(now) + "\r\n";
  const bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
  if (bodyAllowed) out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  if (!framing.keepAlive && framing.version >= 11) out += "Connection: close\r\n";
  if (framing.keepAlive && framing.version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (bodyAllowed && !framing.headOnly) out += res.body;
  return out;
}

}  // namespace vortlin::admin
