// One file on purpose: the development gateway's agent side, public side and
// the relay between them share one event loop and its tunnel table; as a test
// and demo tool it reads best end to end.

#include "gateway.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <random>
#include <sstream>
#include <unordered_map>
#include <variant>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/detached_thread.h"
#include "base/host_port.h"
#include "base/log.h"
#include "link/frame.h"
#include "link/tcp_socket.h"
#include "link/tls_socket.h"
#include "link/transport.h"
#include "link_server/acceptor.h"
#include "link_server/tls_server_context.h"
#include "target/header_names.h"

namespace vortlin::devgateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// No body beyond this fits in a frame: its Base64 text alone is 16 MiB. Below
// it, the whole encoded frame decides (see relay).
constexpr std::size_t kMaxPublicBody = 12 * 1024 * 1024;

bool isHopByHop(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" || canonical == "Proxy-Connection" ||
         canonical == "Transfer-Encoding" || canonical == "Upgrade" || canonical == "Te" || canonical == "Trailer" ||
         canonical == "Content-Length" || canonical == "Host";
}

// "demo.localhost:8000" -> "demo"; "[::1]:8000" -> "::1".
std::string firstLabel(std::string_view hostHeader) {
  const auto split = splitHostPort(hostHeader, PortIs::Optional);
  const std::string_view host = split ? split->host : hostHeader;
  if (split && split->bracketed) return lowerASCII(host);
  return lowerASCII(host.substr(0, host.find('.')));
}

// `m` as a whole frame, length field included, so that it leaves in one
// write; "frame too large" beyond the frame limit.
Result<std::string> wholeFrame(const message& m) {
  std::string frame;
  beginFrame(frame);
  appendMessageJSON(frame, m);
  if (auto r = endFrame(frame); !r) return fail(std::move(r.error()));
  return frame;
}

}  // namespace

Result<std::string> framePath(std::string_view target) {
  // An absolute-form target (from a proxy) names the same path after its authority.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (startsWithIgnoreCaseASCII(target, scheme)) {
      const auto rest = target.substr(scheme.size());
      const auto path = rest.find_first_of("/?");
      target = path == std::string_view::npos ? std::string_view("/") : rest.substr(path);
      break;
    }
  }
  const auto question = target.find('?');
  const std::string_view encoded = target.substr(0, question);
  std::string out;
  out.reserve(target.size());
  if (!encoded.starts_with('/')) out.push_back('/');
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    const int hi = i + 2 < encoded.size() ? hexDigitValue(encoded[i + 1]) : -1;
    const int lo = i + 2 < encoded.size() ? hexDigitValue(encoded[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail("invalid URL escape \"" + std::string(encoded.substr(i, 3)) + "\"");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (question != std::string_view::npos) out.append(target.substr(question));
  return out;
}

Result<std::map<std::string, std::string>> parseTokens(std::string_view text) {
  std::map<std::string, std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream fields(line);
    std::string id, token, extra;
    if (!(fields >> id) || id.front() == '#') continue;
    if (!(fields >> token) || (fields >> extra)) {
      return fail("tokens line " + std::to_string(number) + ": want \"agent_id token\"");
    }
    out[id] = token;
  }
  return out;
}

class AgentSession;

// What every connection shares: the listeners, the tunnel table and the
// request ids. Once the gateway has started, used only on the loop's thread.
class Loop {
 public:
  explicit Loop(Options o) : options(std::move(o)) {
    std::random_device rd;
    std::ostringstream prefix;
    prefix << std::hex << rd() << rd();
    requestPrefix = prefix.str() + "-";
  }

  std::string nextRequestID() { return requestPrefix + std::to_string(++requestCounter); }

  const Options options;
  asio::io_context ioc{1};
  tcp::acceptor agents{ioc}, publicSide{ioc};
  asio::steady_timer agentsRetry{ioc}, publicRetry{ioc};
  std::shared_ptr<TLSServerContext> tls;
  std::map<std::string, std::shared_ptr<AgentSession>> tunnels;

 private:
  std::uint64_t requestCounter = 0;
  std::string requestPrefix;
};

namespace {

// Whatever a buffer grew to for one large frame or body beyond this is given
// back once it is no longer in use.
constexpr std::size_t kKeptBuffer = 1024 * 1024;
// Large enough for many small frames per read, or a good part of a large one.
constexpr std::size_t kReadChunk = 64 * 1024;
// TLSSocket's flag for a close by another thread; here nothing closes the
// socket under a call (the loop's one thread closes it after its last call).
const std::atomic<bool> kNeverClosedUnderACall{false};

// The length field of the frame at the start of `in`.
// REQUIRES: in.size() >= kFrameLengthBytes.
std::size_t frameLength(const beast::flat_buffer& in) {
  return readFrameLength(static_cast<const char*>(in.data().data()));
}

}  // namespace

// A public caller's connection: HTTP/1.1 requests read one after the other,
// each relayed as a "request" frame and answered from its "response" frame.
class PublicConn : public std::enable_shared_from_this<PublicConn> {
 public:
  PublicConn(Loop& loop, tcp::socket socket) : loop_(loop), socket_(std::move(socket)), timer_(loop.ioc) {}

  void start() { readHeader(); }
  // The agent's answer to the request this connection waits for, or why
  // there is none. Called once per relayed request.
  void answer(Result<message> reply);

 private:
  void readHeader();
  void readBody();
  void readFailed(error_code ec);
  void relay();
  void reply(http::response<http::string_body> res);
  void finish();

  Loop& loop_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  std::optional<http::response_serializer<http::string_body>> headSerializer_;
  bool keepAlive_ = false, head_ = false;
  // While a response is awaited: its request id, the tunnel and the time limit.
  std::string waitingFor_;
  std::weak_ptr<AgentSession> session_;
  asio::steady_timer timer_;
};

// One agent connection: registration, then the request frames of public
// callers out and their response frames in, matched by request id. With TLS
// the connection's bytes go through TLSSocket, driven by the socket's
// readiness: reads and writes never wait, and the records are read and
// written straight from and to the socket (Boost.Asio's TLS stream copies
// them through a BIO pair and buffers of its own: most of the gateway's CPU
// beyond the agent's at 64 KiB).
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(Loop& loop, tcp::socket socket)
      : loop_(loop), from_(remoteText(socket)), socket_(std::move(socket)), timer_(loop.ioc) {}

  // The TLS handshake where TLS is on, then the registration.
  void start();

  // Queues a whole frame (length field included) behind those queued
  // before it. Frames queued while a write is under way leave together in
  // the next one. Dropped once the connection has ended.
  void send(std::string_view frame);
  // `caller` waits for the response to `requestID`: it gets answer() with
  // the response, or "tunnel connection lost" when the connection ends first.
  void expect(const std::string& requestID, std::shared_ptr<PublicConn> caller) {
    pending_.emplace(requestID, std::move(caller));
  }
  // Stops waiting for `requestID`; true when it was still unanswered.
  bool forget(const std::string& requestID) { return pending_.erase(requestID) == 1; }

 private:
  void continueHandshake();
  void handshakeFailed(error_code ec);
  // TLS: calls `ready` once the socket is ready for `kind`, or `failed` with
  // the wait's error; neither once the session has ended.
  void whenReady(tcp::socket::wait_type kind, void (AgentSession::*ready)(), void (AgentSession::*failed)(error_code));
  // Reads on: plain TCP with an asynchronous read (onRead), TLS with
  // readTLS() when the socket is readable.
  void read();
  void readTLS();
  void onRead(error_code ec, std::size_t n);
  // What the next read asks for: a partly read frame at least its rest.
  std::size_t readWant() const;
  // Acts on every whole frame in in_, and lets a large emptied buffer go;
  // false once nothing more is to be read (the session may have ended).
  bool takeFrames();
  // The read ended with `ec` (after the frames it completed).
  void readEnded(error_code ec);
  // Acts on one frame; false when nothing more is to be read.
  bool onMessage(message m);
  Result<> registerAgent(const message& m);
  void writeQueued();
  void writeTLS();
  void written(error_code ec);
  // Closes the connection and fails every waiting caller; `why` goes to the log.
  void end(const std::string& why);

  static std::string remoteText(const tcp::socket& socket) {
    error_code ec;
    return endpointText(socket.remote_endpoint(ec));
  }

  Loop& loop_;
  std::string from_;
  tcp::socket socket_;
  // Over socket_ once the connection is accepted, when TLS is on. Called
  // only while the socket is open: its descriptor could be another's after.
  std::unique_ptr<TLSSocket> tls_;
  std::string agentID_, subdomain_;
  asio::steady_timer timer_;  // the TLS handshake's time limit
  bool registered_ = false, refused_ = false, ended_ = false;
  beast::flat_buffer in_;
  std::unordered_map<std::string, std::shared_ptr<PublicConn>> pending_;
  bool writing_ = false;
  bool closeWhenWritten_ = false;  // after a refusal
  std::string queued_;             // whole frames waiting for the write under way
  std::string batch_;              // the frames of the write under way
  std::size_t batchSent_ = 0;      // TLS: bytes of batch_ the connection took
};

void AgentSession::start() {
  if (!loop_.tls) return read();
  error_code ec;
  socket_.non_blocking(true, ec);
  if (ec) return handshakeFailed(ec);
  tls_ = std::make_unique<TLSSocket>(SSL_new(loop_.tls->context()->native_handle()), socket_.native_handle());
  timer_.expires_after(std::chrono::seconds(10));
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || self->ended_) return;
    self->handshakeFailed(asio::error::operation_aborted);
  });
  tls_->beginHandshake(TLSSocket::Role::Server);
  continueHandshake();
}

void AgentSession::continueHandshake() {
  const TLSSocket::HandshakeStep step = tls_->continueHandshake();
  if (step.error) return handshakeFailed(step.error);
  if (step.done) {
    timer_.cancel();
    // From here on this session sends what TLSSocket holds: a read never waits for room.
    if (const auto taken = tls_->writeAvailable({}, kNeverClosedUnderACall); taken.error) {
      return handshakeFailed(taken.error);
    }
    return read();
  }
  whenReady(step.wantWrite ? tcp::socket::wait_write : tcp::socket::wait_read, &AgentSession::continueHandshake,
            &AgentSession::handshakeFailed);
}

void AgentSession::whenReady(tcp::socket::wait_type kind, void (AgentSession::*ready)(),
                             void (AgentSession::*failed)(error_code)) {
  socket_.async_wait(kind, [self = shared_from_this(), ready, failed](error_code ec) {
    if (self->ended_) return;
    if (ec) return ((*self).*failed)(ec);
    ((*self).*ready)();
  });
}

void AgentSession::handshakeFailed(error_code ec) {
  timer_.cancel();
  log::line("agent connection from " + from_ + " failed: tls handshake with " + from_ + ": " + ec.message());
  ended_ = true;
  error_code ignored;
  socket_.close(ignored);
}

std::size_t AgentSession::readWant() const {
  std::size_t want = kReadChunk;
  if (in_.size() >= kFrameLengthBytes && kFrameLengthBytes + frameLength(in_) > in_.size()) {
    want = std::max(want, kFrameLengthBytes + frameLength(in_) - in_.size());
  }
  return want;
}

void AgentSession::read() {
  if (tls_) return readTLS();
  socket_.async_read_some(in_.prepare(readWant()),
                          [self = shared_from_this()](error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void AgentSession::onRead(error_code ec, std::size_t n) {
  if (ended_) return;
  in_.commit(n);
  if (!takeFrames()) return;
  if (ec) return readEnded(ec);
  read();
}

void AgentSession::readTLS() {
  for (;;) {
    const auto buffers = in_.prepare(readWant());
    const TLSSocket::Available got =
        tls_->readAvailable(static_cast<char*>(buffers.data()), buffers.size(), kNeverClosedUnderACall);
    if (got.wouldBlock) break;
    in_.commit(got.bytes);
    if (!takeFrames()) return;
    if (got.error) return readEnded(got.error);
  }
  // What the reads made (a key update's answer) and the socket did not take.
  if (!writing_ && tls_->outputHeld()) writeQueued();
  if (ended_) return;
  whenReady(tcp::socket::wait_read, &AgentSession::readTLS, &AgentSession::readEnded);
}

bool AgentSession::takeFrames() {
  while (in_.size() >= kFrameLengthBytes) {
    const std::size_t length = frameLength(in_);
    if (length == 0 || length > kMaxFrameSize) {
      end("invalid frame size: " + std::to_string(length));
      return false;
    }
    if (in_.size() < kFrameLengthBytes + length) break;
    auto m = decodeMessage(std::string_view(static_cast<const char*>(in_.data().data()) + kFrameLengthBytes, length));
    in_.consume(kFrameLengthBytes + length);
    if (!m) {
      end(m.error().message());
      return false;
    }
    // A failed write on the way may have ended the session.
    if (!onMessage(std::move(*m)) || ended_) return false;
  }
  if (in_.size() == 0 && in_.capacity() > kKeptBuffer) in_.shrink_to_fit();
  return true;
}

void AgentSession::readEnded(error_code ec) {
  // An agent that closes without TLS's closing message ends the same way.
  const bool eof = ec == asio::error::eof || ec == ssl::error::stream_truncated;
  end(!eof ? ec.message() : in_.size() == 0 ? "EOF" : "unexpected EOF");
}

bool AgentSession::onMessage(message m) {
  if (!registered_) {
    if (auto r = registerAgent(m); !r) {
      message refusal;
      refusal.Type = "error";
      refusal.Error = r.error().message();
      log::line("registration from " + from_ + " refused: " + refusal.Error);
      refused_ = true;
      closeWhenWritten_ = true;
      if (auto frame = wholeFrame(refusal)) send(*frame);
      return false;
    }
    log::line("agent " + agentID_ + " registered " + subdomain_ + " from " + from_);
    return true;
  }
  if (m.Type != "response") return true;
  auto it = pending_.find(m.RequestID);
  if (it == pending_.end()) return true;  // unknown, answered already, or given up on
  auto caller = std::move(it->second);
  pending_.erase(it);
  caller->answer(std::move(m));
  return true;
}

Result<> AgentSession::registerAgent(const message& m) {
  if (m.Type != "register") return fail("expected a register message, got \"" + m.Type + "\"");
  if (const auto& tokens = loop_.options.tokens) {
    auto it = tokens->find(m.AgentID);
    if (it == tokens->end() || it->second != m.Token) return fail("invalid agent id or token");
  }
  const std::string sub = lowerASCII(m.Subdomain);
  if (sub.empty() || sub.find('.') != std::string::npos) return fail("invalid subdomain \"" + m.Subdomain + "\"");
  if (!loop_.tunnels.emplace(sub, shared_from_this()).second) {
    return fail("subdomain " + sub + " is already registered by another agent connection");
  }
  agentID_ = m.AgentID;
  subdomain_ = sub;
  registered_ = true;
  // Queued in the same step as the claim: every request frame for this
  // tunnel is queued behind it.
  message ok;
  ok.Type = "registered";
  ok.Subdomain = sub;
  if (auto frame = wholeFrame(ok)) send(*frame);
  return {};
}

void AgentSession::send(std::string_view frame) {
  if (ended_) return;
  queued_.append(frame);
  if (!writing_) writeQueued();
}

void AgentSession::writeQueued() {
  writing_ = true;
  batch_.clear();
  batch_.swap(queued_);
  if (tls_) {
    batchSent_ = 0;
    return writeTLS();
  }
  asio::async_write(socket_, asio::buffer(batch_),
                    [self = shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
}

void AgentSession::writeTLS() {
  for (;;) {
    const std::string_view rest = std::string_view(batch_).substr(batchSent_);
    const TLSSocket::Progress progress = tls_->writeAvailable({&rest, 1}, kNeverClosedUnderACall);
    if (progress.error) return written(progress.error);
    batchSent_ += progress.taken;
    if (progress.full) break;
    if (batchSent_ == batch_.size()) return written({});
  }
  whenReady(tcp::socket::wait_write, &AgentSession::writeTLS, &AgentSession::written);
}

void AgentSession::written(error_code ec) {
  writing_ = false;
  if (ec) return end("write: " + ec.message());
  if (ended_) return;
  if (batch_.capacity() > kKeptBuffer) batch_ = std::string();
  if (!queued_.empty()) return writeQueued();
  if (closeWhenWritten_) end("");
}

void AgentSession::end(const std::string& why) {
  if (ended_) return;
  ended_ = true;
  queued_.clear();
  error_code ignored;
  socket_.close(ignored);
  if (refused_) return;
  if (!registered_) {
    log::line("agent connection from " + from_ + " ended before registering: " + why);
    return;
  }
  if (auto it = loop_.tunnels.find(subdomain_); it != loop_.tunnels.end() && it->second.get() == this) {
    loop_.tunnels.erase(it);
  }
  auto orphans = std::move(pending_);
  pending_.clear();
  for (auto& [id, caller] : orphans) caller->answer(fail("tunnel connection lost"));
  log::line("agent " + agentID_ + " (" + subdomain_ + ") disconnected: " + why);
}

namespace {

http::response<http::string_body> plainReply(http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text) + "\n";
  return res;
}

// The "request" frame for `req` to the tunnel, or the reply that refuses it.
std::variant<std::string, http::response<http::string_body>> requestFrame(const http::request<http::string_body>& req,
                                                                          const std::string& requestID) {
  message m;
  m.Type = "request";
  m.RequestID = requestID;
  m.Method = std::string(req.method_string());
  auto path = framePath(req.target());
  if (!path) return plainReply(http::status::bad_request, path.error().message());
  m.Path = std::move(*path);
  for (const auto& field : req) {
    const std::string name = canonicalHeaderKey(field.name_string());
    if (isHopByHop(name)) continue;
    m.Headers[name].emplace_back(field.value());
  }
  m.Body = base64::encode(req.body());
  // Refused here, the request never reaches the agent: the tunnel stays as it is.
  auto frame = wholeFrame(m);
  if (!frame) return plainReply(http::status::payload_too_large, "request body too large");
  return std::move(*frame);
}

// The public response for the agent's answer to a request with `method`.
http::response<http::string_body> publicResponse(http::verb method, Result<message> reply) {
  if (!reply) return plainReply(http::status::bad_gateway, reply.error().message());
  if (!reply->Error.empty()) return plainReply(http::status::bad_gateway, reply->Error);
  if (reply->StatusCode < 100 || reply->StatusCode > 999) {
    return plainReply(http::status::bad_gateway, "invalid status code " + std::to_string(reply->StatusCode));
  }
  auto body = base64::decode(reply->Body);
  if (!body) return plainReply(http::status::bad_gateway, "invalid response body");

  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(reply->StatusCode));
  for (const auto& [name, values] : reply->Headers) {
    const std::string canonical = canonicalHeaderKey(name);
    // A HEAD answer keeps the length the target announced; elsewhere the body sets it.
    const bool headLength = method == http::verb::head && canonical == "Content-Length";
    if ((isHopByHop(canonical) && !headLength) || hasLineBreakOrNul(name) || !isHTTPToken(name)) continue;
    for (const auto& value : values) {
      if (!hasLineBreakOrNul(value)) res.insert(name, value);
    }
  }
  const unsigned code = res.result_int();
  if (code < 200 || code == 204 || code == 304) {
    res.body().clear();
  } else {
    res.body() = std::move(*body);
  }
  return res;
}

}  // namespace

void PublicConn::readHeader() {
  parser_.emplace();
  parser_->body_limit(kMaxPublicBody);
  parser_->header_limit(1024 * 1024);
  http::async_read_header(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return self->finish();
    if (ec) return self->readFailed(ec);
    if (self->parser_->get()[http::field::expect] != "100-continue") return self->readBody();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(self->socket_, asio::buffer(kContinue), [self](error_code ec, std::size_t) {
      if (ec) return self->readFailed(ec);
      self->readBody();
    });
  });
}

void PublicConn::readBody() {
  http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
    if (ec) return self->readFailed(ec);
    self->relay();
  });
}

void PublicConn::readFailed(error_code ec) {
  keepAlive_ = false;
  head_ = false;
  if (ec == http::error::body_limit)
    return reply(plainReply(http::status::payload_too_large, "request body too large"));
  if (ec != http::error::end_of_stream && ec != asio::error::connection_reset) {
    return reply(plainReply(http::status::bad_request, ec.message()));
  }
  finish();
}

void PublicConn::relay() {
  const auto& req = parser_->get();
  keepAlive_ = req.keep_alive();
  head_ = req.method() == http::verb::head;
  const std::string label = firstLabel(req[http::field::host]);
  auto it = loop_.tunnels.find(label);
  if (it == loop_.tunnels.end())
    return reply(plainReply(http::status::not_found, "no tunnel registered for \"" + label + "\""));
  const std::shared_ptr<AgentSession> session = it->second;
  std::string requestID = loop_.nextRequestID();
  auto frame = requestFrame(req, requestID);
  if (auto* refusal = std::get_if<http::response<http::string_body>>(&frame)) return reply(std::move(*refusal));
  // The request's body is in the frame now; a large one is not kept meanwhile.
  parser_.reset();
  session->send(std::get<std::string>(frame));
  session->expect(requestID, shared_from_this());
  waitingFor_ = requestID;
  session_ = session;
  timer_.expires_after(loop_.options.responseTimeout);
  timer_.async_wait([self = shared_from_this(), requestID](error_code ec) {
    if (ec || self->waitingFor_ != requestID) return;
    auto session = self->session_.lock();
    if (session && session->forget(requestID)) self->answer(fail("no response from the agent within the time limit"));
  });
}

void PublicConn::answer(Result<message> reply) {
  timer_.cancel();
  waitingFor_.clear();
  session_.reset();
  this->reply(publicResponse(head_ ? http::verb::head : http::verb::get, std::move(reply)));
}

void PublicConn::reply(http::response<http::string_body> res) {
  res_ = std::move(res);
  res_.keep_alive(keepAlive_);
  const unsigned code = res_.result_int();
  if (!(code < 200 || code == 204 || code == 304)) {
    if (head_) {
      if (res_.find(http::field::content_length) == res_.end()) res_.content_length(res_.body().size());
    } else {
      res_.prepare_payload();
    }
  }
  auto written = [self = shared_from_this()](error_code ec, std::size_t) {
    self->headSerializer_.reset();
    self->res_ = {};
    if (ec || !self->keepAlive_) return self->finish();
    if (self->buffer_.size() == 0 && self->buffer_.capacity() > kKeptBuffer) self->buffer_.shrink_to_fit();
    self->readHeader();
  };
  if (head_) {
    headSerializer_.emplace(res_);
    http::async_write_header(socket_, *headSerializer_, std::move(written));
  } else {
    http::async_write(socket_, res_, std::move(written));
  }
}

void PublicConn::finish() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

Gateway::Gateway(Options options) : loop_(std::make_unique<Loop>(std::move(options))) {}

Gateway::~Gateway() = default;

Result<> Gateway::listen() {
  const Options& o = loop_->options;
  if (!o.certFile.empty() || !o.keyFile.empty()) {
    // Agents' TLS runs on TLSSocket, the direct engine's, which reads and writes the socket itself.
    if (!transportIsDirect()) return fail("tls for agents needs direct socket I/O, which this system lacks");
    auto tls = TLSServerContext::load(o.certFile, o.keyFile);
    if (!tls) return fail(std::move(tls.error()));
    loop_->tls = std::move(*tls);
  }
  if (auto r = openAcceptor(loop_->agents, o.agentsAddress); !r) return r;
  return openAcceptor(loop_->publicSide, o.publicAddress);
}

std::string Gateway::agentsAddress() const {
  error_code ec;
  return endpointText(loop_->agents.local_endpoint(ec));
}

std::string Gateway::publicAddress() const {
  error_code ec;
  return endpointText(loop_->publicSide.local_endpoint(ec));
}

namespace {

// Accepts connections on `acceptor` for ever, handing each to `serve`; after
// a failure (e.g. out of descriptors) it waits a moment on `retry`.
template <class Serve>
void acceptLoop(tcp::acceptor& acceptor, asio::steady_timer& retry, const char* name, Serve serve) {
  acceptor.async_accept([&acceptor, &retry, name, serve](error_code ec, tcp::socket socket) {
    if (ec) {
      log::line(std::string(name) + " listener: " + ec.message());
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([&acceptor, &retry, name, serve](error_code) { acceptLoop(acceptor, retry, name, serve); });
      return;
    }
    serve(std::move(socket));
    acceptLoop(acceptor, retry, name, serve);
  });
}

}  // namespace

Result<> Gateway::start() {
  Loop& loop = *loop_;
  acceptLoop(loop.agents, loop.agentsRetry, "agents", [&loop](tcp::socket socket) {
    tuneSocket(socket);
    std::make_shared<AgentSession>(loop, std::move(socket))->start();
  });
  acceptLoop(loop.publicSide, loop.publicRetry, "public", [&loop](tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<PublicConn>(loop, std::move(socket))->start();
  });
  return startDetached([&loop] { loop.ioc.run(); });
}

}  // namespace vortlin::devgateway
