// About 510 lines on purpose: the development gateway's agent side, public
// side and the relay between them share one tunnel table and its lock; as a
// test and demo tool it reads best end to end in one file.

#include "gateway.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <random>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/detached_thread.h"
#include "base/host_port.h"
#include "base/log.h"
#include "link/frame.h"
#include "link/header_names.h"
#include "link/stream.h"

namespace vortlin::devgateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// No body beyond this fits in a frame: its Base64 text alone is 16 MiB. Below
// it, the whole encoded frame decides (see relay).
constexpr std::size_t kMaxPublicBody = 12 * 1024 * 1024;

bool isHopByHop(std::string_view canonical) {
  return canonical == "Connection" || canonical == "Keep-Alive" || canonical == "Proxy-Connection" ||
         canonical == "Transfer-Encoding" || canonical == "Upgrade" || canonical == "Te" ||
         canonical == "Trailer" || canonical == "Content-Length" || canonical == "Host";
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

// One agent connection: registration, then its response frames matched to
// the public callers waiting for them.
//
// Per request it makes only the hand-overs a relay needs: the caller's frame
// leaves from the caller's own thread (batched with the frames other callers
// queue meanwhile), and a response wakes only the caller it answers.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
 public:
  AgentSession(Gateway& gw, std::shared_ptr<NetConn> conn)
      : gw_(gw), conn_(std::move(conn)), reader_(*conn_, kReadBuffer) {}

  void run(const std::shared_ptr<TLSServerContext>& tls) {
    const std::string from = conn_->remoteAddress();
    if (tls) {
      if (auto r = Listener::handshakeAsServer(*conn_, *tls, std::chrono::seconds(10)); !r) {
        log::line("agent connection from " + from + " failed: " + r.error().message());
        conn_->close();
        return;
      }
    }
    auto first = readFrame(reader_);
    if (!first) {
      log::line("agent connection from " + from + " ended before registering: " + first.error().message());
      conn_->close();
      return;
    }
    if (auto r = registerAgent(*first); !r) {
      message refusal;
      refusal.Type = "error";
      refusal.Error = r.error().message();
      (void)sendMessage(refusal);
      log::line("registration from " + from + " refused: " + refusal.Error);
      conn_->close();
      return;
    }
    log::line("agent " + agentID_ + " registered " + subdomain_ + " from " + from);
    std::string endText;
    for (;;) {
      auto m = readFrame(reader_);
      if (!m) {
        endText = m.error().message();
        break;
      }
      if (m->Type != "response") continue;
      std::promise<Result<message>> caller;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(m->RequestID);
        if (it == pending_.end()) continue;  // unknown, answered already, or given up on
        caller = std::move(it->second);
        pending_.erase(it);
      }
      caller.set_value(std::move(*m));
    }
    gw_.release(subdomain_, this);
    std::unordered_map<std::string, std::promise<Result<message>>> orphans;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      orphans.swap(pending_);
    }
    for (auto& [id, caller] : orphans) caller.set_value(fail("tunnel connection lost"));
    conn_->close();
    log::line("agent " + agentID_ + " (" + subdomain_ + ") disconnected: " + endText);
  }

  // Sends `frame` (a whole request frame whose request_id is `requestID`)
  // and waits for the matching response.
  Result<message> roundTrip(const std::string& requestID, std::string_view frame,
                            std::chrono::milliseconds timeout) {
    std::future<Result<message>> answer;
    {
      std::lock_guard lock(mu_);
      if (ended_) return fail("tunnel connection lost");
      answer = pending_[requestID].get_future();
    }
    auto forget = [&] {
      std::lock_guard lock(mu_);
      pending_.erase(requestID);
    };
    if (auto w = sendFrame(frame); !w) {
      forget();
      return fail("tunnel connection lost: " + w.error().message());
    }
    if (answer.wait_for(timeout) == std::future_status::timeout) {
      std::lock_guard lock(mu_);
      // Still in the table: nobody will answer. Gone: the reader (or the
      // connection's end) has taken the promise and is about to answer.
      if (pending_.erase(requestID) == 1) return fail("no response from the agent within the time limit");
    }
    return answer.get();
  }

  void close() { conn_->close(); }

 private:
  // Large enough for many small frames per read, or a good part of a large one.
  static constexpr std::size_t kReadBuffer = 64 * 1024;

  Result<> registerAgent(const message& m) {
    if (m.Type != "register") return fail("expected a register message, got \"" + m.Type + "\"");
    if (const auto& tokens = gw_.options().tokens) {
      auto it = tokens->find(m.AgentID);
      if (it == tokens->end() || it->second != m.Token) return fail("invalid agent id or token");
    }
    const std::string sub = lowerASCII(m.Subdomain);
    if (sub.empty() || sub.find('.') != std::string::npos) return fail("invalid subdomain \"" + m.Subdomain + "\"");
    agentID_ = m.AgentID;
    subdomain_ = sub;
    if (auto r = gw_.claim(sub, shared_from_this()); !r) return r;
    message ok;
    ok.Type = "registered";
    ok.Subdomain = sub;
    if (auto w = sendMessage(ok); !w) {
      gw_.release(sub, this);
      return fail(w.error());
    }
    return {};
  }

  Result<> sendMessage(const message& m) {
    auto frame = wholeFrame(m);
    if (!frame) return fail(std::move(frame.error()));
    return sendFrame(*frame);
  }

  // Writes the whole frame `frame` (length field included). A caller that
  // finds no write under way writes its frame, then everything the others
  // queued meanwhile, one buffer per round, until nothing is queued; a caller
  // that finds one under way queues a copy of its frame and returns at once:
  // no thread hand-over, and under load many frames share one write. A failed
  // write closes the connection, so the reader ends and fails every waiting
  // caller, those whose frames were lost included.
  Result<> sendFrame(std::string_view frame) {
    std::unique_lock lock(sendMu_);
    if (writing_) {
      queued_.append(frame);
      return {};
    }
    writing_ = true;
    for (std::string_view next = frame; !next.empty();) {
      lock.unlock();
      auto written = conn_->writeAll(next);
      lock.lock();
      if (!written) {
        queued_.clear();
        writing_ = false;
        lock.unlock();
        conn_->close();
        return written;
      }
      batch_.clear();
      batch_.swap(queued_);
      next = batch_;
    }
    writing_ = false;
    return {};
  }

  Gateway& gw_;
  std::shared_ptr<NetConn> conn_;
  BufferedReader reader_;  // only run() reads
  std::string agentID_, subdomain_;
  std::mutex mu_;
  std::unordered_map<std::string, std::promise<Result<message>>> pending_;  // guarded by mu_
  bool ended_ = false;                                                      // guarded by mu_
  std::mutex sendMu_;
  bool writing_ = false;  // guarded by sendMu_: a caller is writing and drains queued_
  std::string queued_;    // guarded by sendMu_: whole frames waiting for the writer
  std::string batch_;     // the writer's: the frames it writes in this round
};

struct Gateway::PublicListener {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

Gateway::Gateway(Options options) : options_(std::move(options)) {
  std::random_device rd;
  std::ostringstream prefix;
  prefix << std::hex << rd() << rd();
  requestPrefix_ = prefix.str() + "-";
}

Gateway::~Gateway() = default;

Result<> Gateway::listen() {
  if (!options_.certFile.empty() || !options_.keyFile.empty()) {
    auto tls = TLSServerContext::load(options_.certFile, options_.keyFile);
    if (!tls) return fail(std::move(tls.error()));
    tls_ = std::move(*tls);
  }
  auto agents = Listener::listen(options_.agentsAddress);
  if (!agents) return fail(std::move(agents.error()));
  agents_ = std::move(*agents);

  const auto hp = splitHostPort(options_.publicAddress, PortIs::Required);
  if (!hp) return fail("address " + options_.publicAddress + ": " + hp.error().message());
  public_ = std::make_unique<PublicListener>();
  boost::system::error_code ec;
  tcp::resolver resolver(public_->ioc);
  auto results = resolver.resolve(hp->host, hp->port, ec);
  if (!ec) {
    const tcp::endpoint ep = results.begin()->endpoint();
    public_->acceptor.open(ep.protocol(), ec);
    if (!ec) public_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) public_->acceptor.bind(ep, ec);
    if (!ec) public_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) return fail("listen tcp " + options_.publicAddress + ": " + ec.message());
  return {};
}

std::string Gateway::agentsAddress() const { return agents_->address(); }

std::string Gateway::publicAddress() const {
  boost::system::error_code ec;
  const auto ep = public_->acceptor.local_endpoint(ec);
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

Result<> Gateway::start() {
  if (auto started = startDetached([this] { acceptAgents(); }); !started) return started;
  return startDetached([this] { acceptPublic(); });
}

Result<> Gateway::claim(const std::string& subdomain, const std::shared_ptr<AgentSession>& session) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = tunnels_.emplace(subdomain, session);
  if (!inserted) return fail("subdomain " + subdomain + " is already registered by another agent connection");
  return {};
}

void Gateway::release(const std::string& subdomain, const AgentSession* session) {
  std::lock_guard lock(mu_);
  if (auto it = tunnels_.find(subdomain); it != tunnels_.end() && it->second.get() == session) tunnels_.erase(it);
}

std::shared_ptr<AgentSession> Gateway::find(const std::string& subdomain) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(subdomain);
  return it == tunnels_.end() ? nullptr : it->second;
}

std::string Gateway::nextRequestID() { return requestPrefix_ + std::to_string(++requestCounter_); }

void Gateway::acceptAgents() {
  for (;;) {
    auto conn = agents_->accept();
    if (!conn) {
      log::line("agents listener: " + conn.error().message());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
      continue;
    }
    auto session = std::make_shared<AgentSession>(*this, std::move(*conn));
    if (auto started = startDetached([session, tls = tls_] { session->run(tls); }); !started) {
      log::line("agent connection dropped: " + started.error().message());
    }
  }
}

namespace {

http::response<http::string_body> plainReply(http::status status, std::string text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text) + "\n";
  return res;
}

http::response<http::string_body> relay(Gateway& gw, const http::request<http::string_body>& req) {
  const std::string label = firstLabel(req[http::field::host]);
  auto session = gw.find(label);
  if (!session) return plainReply(http::status::not_found, "no tunnel registered for \"" + label + "\"");

  message m;
  m.Type = "request";
  m.RequestID = gw.nextRequestID();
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

  auto reply = session->roundTrip(m.RequestID, *frame, gw.options().responseTimeout);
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
    const bool headLength = req.method() == http::verb::head && canonical == "Content-Length";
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

void servePublic(Gateway& gw, tcp::socket socket) {
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxPublicBody);
    parser.header_limit(1024 * 1024);
    http::read_header(socket, buffer, parser, ec);
    if (ec == http::error::end_of_stream) break;
    if (!ec && parser.get()[http::field::expect] == "100-continue") {
      asio::write(socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    if (!ec) http::read(socket, buffer, parser, ec);
    if (ec) {
      if (ec == http::error::body_limit) {
        auto res = plainReply(http::status::payload_too_large, "request body too large");
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
      } else if (ec != http::error::end_of_stream && ec != asio::error::connection_reset) {
        auto res = plainReply(http::status::bad_request, ec.message());
        res.keep_alive(false);
        res.prepare_payload();
        http::write(socket, res, ec);
      }
      break;
    }
    const auto& req = parser.get();
    auto res = relay(gw, req);
    const bool keep = req.keep_alive();
    res.keep_alive(keep);
    const bool head = req.method() == http::verb::head;
    const unsigned code = res.result_int();
    if (!(code < 200 || code == 204 || code == 304)) {
      if (head) {
        if (res.find(http::field::content_length) == res.end()) res.content_length(res.body().size());
      } else {
        res.prepare_payload();
      }
    }
    if (head) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(socket, sr, ec);
    } else {
      http::write(socket, res, ec);
    }
    if (ec || !keep) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

void Gateway::acceptPublic() {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket(public_->ioc);
    public_->acceptor.accept(socket, ec);
    if (ec) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    if (auto started = startDetached([this, s = std::move(socket)]() mutable { servePublic(*this, std::move(s)); });
        !started) {
      log::line("public connection dropped: " + started.error().message());
    }
  }
}

}  // namespace vortlin::devgateway
