#include "link/forward.h"

#include <boost/url/parse.hpp>

#include "base/ascii.h"
#include "base/base64.h"
#include "link/frame.h"
#include "link/header_names.h"

namespace vortlin {
namespace {

bool keepsInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+':
    case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void appendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsInPath(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// Headers that would set the framing or the target of the local request.
bool isFramingHeader(std::string_view name) {
  for (std::string_view h : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (equalsIgnoreCaseASCII(name, h)) return true;
  }
  return false;
}

}  // namespace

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

std::string buildTargetURL(const boost::urls::url_view_base& local, std::string_view path) {
  const auto question = path.find('?');
  const std::string_view pathPiece = path.substr(0, question);

  std::string decoded = local.path();
  while (!decoded.empty() && decoded.back() == '/') decoded.pop_back();
  decoded.append(pathPiece);

  std::string out;
  out.reserve(64 + decoded.size() * 3 + path.size());
  out.append(local.scheme());
  out.append("://");
  out.append(local.encoded_authority());
  // A path after a host always starts with "/".
  if (!decoded.empty() && decoded.front() != '/') out.push_back('/');
  appendEncodedPath(out, decoded);
  if (question != std::string_view::npos) {
    const std::string_view query = path.substr(question + 1);
    if (!query.empty()) {
      out.push_back('?');
      out.append(query);
    }
  } else if (local.has_query() && !local.encoded_query().empty()) {
    out.push_back('?');
    out.append(local.encoded_query());
  }
  return out;
}

ForwardResult forward(LocalHTTPClient& client, const LocalTarget& target, const message& m) {
  ForwardResult result;
  message& reply = result.reply;
  reply.Type = "response";
  reply.RequestID = m.RequestID;

  auto body = base64::decode(m.Body);
  if (!body) {
    reply.Error = "invalid request body";
    return result;
  }
  if (!target.url) {
    reply.Error = target.parseError;
    return result;
  }

  LocalRequest request;
  request.method = m.Method.empty() ? "GET" : m.Method;
  request.url = buildTargetURL(*target.url, m.Path);
  if (!isHTTPToken(request.method)) {
    reply.Error = "invalid HTTP method " + quoted(request.method);
    return result;
  }
  if (auto parsed = boost::urls::parse_uri(request.url); !parsed) {
    reply.Error = "parse " + quoted(request.url) + ": invalid URL (" + parsed.error().message() + ")";
    return result;
  }
  for (const auto& [name, values] : m.Headers) {
    if (!isHTTPToken(name)) {
      reply.Error = "invalid header field name " + quoted(name);
      return result;
    }
    for (const auto& value : values) {
      if (hasLineBreakOrNul(value)) {
        reply.Error = "invalid header field value for " + quoted(name);
        return result;
      }
    }
    if (isFramingHeader(name)) continue;
    request.headers.emplace(name, values);
  }
  request.headers["Host"] = {std::string(target.url->encoded_host_and_port())};
  request.body = std::move(*body);
  request.maxBodyBytes = kMaxResponseBody;

  auto response = client.send(request);
  if (!response) {
    reply.Error = response.error().message();
    return result;
  }
  reply.StatusCode = response->status;
  reply.Headers = std::move(response->headers);
  result.rawBody = std::move(response->body);
  return result;
}

std::string encodeReply(const ForwardResult& result) {
  std::string frame;
  encodeReplyInto(frame, result);
  return frame;
}

void encodeReplyInto(std::string& frame, const ForwardResult& result) {
  frame.clear();
  std::size_t headerBytes = 0;
  for (const auto& [name, values] : result.reply.Headers) {
    headerBytes += name.size() + 8;
    for (const auto& v : values) headerBytes += v.size() + 4;
  }
  // One allocation for the whole frame: escapes can grow the small parts, not the Base64.
  frame.reserve(256 + result.reply.RequestID.size() + result.reply.Error.size() * 2 + headerBytes * 2 +
                base64::encodedLength(result.rawBody.size()));
  const std::string_view raw = result.rawBody;
  appendMessageJSON(frame, result.reply, &raw);
}

void process(std::shared_ptr<tunnelConn> tc, std::shared_ptr<LocalHTTPClient> client,
             std::shared_ptr<const LocalTarget> target, message m) {
  ForwardResult result = forward(*client, *target, m);
  m = message{};  // the request's Base64 body is no longer needed
  // Each pooled thread keeps its frame buffer between replies of ordinary
  // size: no allocation, page faults or return of memory to the system per
  // reply. A buffer grown by a large reply is let go at once.
  constexpr std::size_t kKeptFrameCapacity = 1024 * 1024;
  thread_local std::string frame;
  encodeReplyInto(frame, result);
  result = ForwardResult{};
  // The reply is lost when the connection is gone or the frame is too large;
  // the gateway then hears nothing for this request_id.
  (void)tc->writeEncoded(frame);
  if (frame.capacity() > kKeptFrameCapacity) std::string().swap(frame);
}

}  // namespace vortlin
