#include "admin/http_server.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "admin/url_path.h"
#include "admin/worker_pool.h"
#include "base/log.h"

namespace vortlin::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------------------
// Addresses

std::string_view hostOfHostPort(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    const std::size_t end = hostPort.find(']');
    if (end != std::string_view::npos) return hostPort.substr(1, end - 1);
    return hostPort;
  }
  const std::size_t colon = hostPort.find(':');
  // More than one colon without brackets: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos) {
    return hostPort;
  }
  return hostPort.substr(0, colon);
}

Result<ListenAddress> resolveListenAddress(std::string_view address) {
  const std::string quoted(address);
  std::string host;
  std::string port;
  if (address.starts_with('[')) {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("listen tcp: address " + quoted + ": missing ']' in address");
    host = std::string(address.substr(1, end - 1));
    const std::string_view rest = address.substr(end + 1);
    if (rest.empty()) return fail("listen tcp: address " + quoted + ": missing port in address");
    if (rest.front() != ':') return fail("listen tcp: address " + quoted + ": unexpected text after ']'");
    port = std::string(rest.substr(1));
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail("listen tcp: address " + quoted + ": missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail("listen tcp: address " + quoted + ": too many colons in address");
    port = std::string(address.substr(colon + 1));
  }

  unsigned long portNumber = 0;
  bool numeric = !port.empty() && port.size() <= 5 &&
                 port.find_first_not_of("0123456789") == std::string::npos;
  if (numeric) {
    portNumber = std::stoul(port);
    if (portNumber > 65535) return fail("listen tcp: address " + quoted + ": invalid port");
  } else if (port.empty()) {
    numeric = true;  // "host:" means any port, as with ":0"
  }

  boost::system::error_code ec;
  if (numeric && host.empty()) {
    return ListenAddress{tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(portNumber)), true};
  }
  if (numeric) {
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec) return ListenAddress{tcp::endpoint(literal, static_cast<unsigned short>(portNumber)), false};
  }

  asio::io_context io;
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host.empty() ? std::string() : host, port,
                                        host.empty() ? tcp::resolver::passive : tcp::resolver::flags(), ec);
  if (ec || results.empty()) {
    return fail("listen tcp: lookup " + (host.empty() ? port : host) + ": " +
                (ec ? ec.message() : std::string("no such host")));
  }
  std::optional<tcp::endpoint> chosen;
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) {
      chosen = entry.endpoint();
      break;
    }
  }
  if (!chosen) chosen = results.begin()->endpoint();
  if (host.empty()) return ListenAddress{tcp::endpoint(asio::ip::address_v6::any(), chosen->port()), true};
  return ListenAddress{*chosen, false};
}

// ---------------------------------------------------------------------------
// Server state and connections

namespace {

class Session;

// "Mon, 02 Jan 2006 15:04:05 GMT", without locale or platform time functions.
std::string httpDate() {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss hms{now - day};
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::string(kDays[weekday{day}.c_encoding()]) + ", " + two(static_cast<unsigned>(ymd.day())) + " " +
         kMonths[static_cast<unsigned>(ymd.month()) - 1] + " " + std::to_string(static_cast<int>(ymd.year())) +
         " " + two(hms.hours().count()) + ":" + two(hms.minutes().count()) + ":" +
         two(static_cast<long>(hms.seconds().count())) + " GMT";
}

bool isParseError(const boost::system::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

// Accept failures that pass (descriptor or memory shortage, a connection
// aborted before it was taken): wait a little and accept again.
bool isTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::interrupted || ec == asio::error::would_block ||
         ec == asio::error::try_again || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec.value() == EPERM;
}

struct ParsedTarget {
  std::string path;
  std::string rawQuery;
  std::string host;  // authority of an absolute target
};

// Splits a request target. Origin form ("/p?q"), absolute form
// ("http://h/p?q") and, for CONNECT, authority form ("h:443").
std::optional<ParsedTarget> parseTarget(std::string_view target, std::string_view method) {
  ParsedTarget out;
  if (target.empty()) return std::nullopt;
  if (method == "CONNECT" && !target.starts_with('/')) {
    out.host = std::string(target);
    return out;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    // scheme ":" "//" authority path
    std::size_t i = 0;
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!isAlpha(rest[0])) return std::nullopt;
    while (i < rest.size() && (isAlpha(rest[i]) || (rest[i] >= '0' && rest[i] <= '9') ||
                               rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i >= rest.size() || rest[i] != ':' || rest.substr(i + 1, 2) != "//") return std::nullopt;
    rest = rest.substr(i + 3);
    const std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority = authority.substr(at + 1);
    }
    out.host = std::string(authority);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) out.rawQuery = std::string(rest.substr(q + 1));
  auto path = unescapePath(rest.substr(0, q));
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  State(std::shared_ptr<const Router> r, HttpServerOptions o)
      : options(o), router(std::move(r)), pool(WorkerPool::create(o.workerIdleExit, o.maxWorkers)) {}

  void startAccept();
  void onAccept(const boost::system::error_code& ec, tcp::socket socket);
  void beginShutdown();
  void pollShutdown(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds interval);
  void setServed(Result<> result);
  std::vector<std::shared_ptr<Session>> liveSessions();

  const HttpServerOptions options;
  const std::shared_ptr<const Router> router;
  const std::shared_ptr<WorkerPool> pool;
  std::string address;
  unsigned short port = 0;

  std::atomic<bool> shuttingDown{false};
  std::promise<Result<>> served;
  bool servedSet = false;             // I/O thread only
  bool shutdownBegun = false;         // I/O thread only
  bool accepting = false;             // I/O thread only
  std::chrono::milliseconds acceptDelay{0};  // I/O thread only

  std::promise<void> stoppedPromise;
  std::shared_future<void> stopped = stoppedPromise.get_future().share();

  std::mutex mu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by mu

  // Declared after the members above so that it is destroyed before them:
  // handlers still queued in it may hold sessions, whose destructors use `mu`.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer graceTimer{io};
  asio::steady_timer acceptRetry{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning{io.get_executor()};
};

namespace {

// One connection. Every member function runs on the I/O thread, except the
// destructor, which may run wherever the last reference goes.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<HttpServer::State> server, tcp::socket socket)
      : server_(std::move(server)), stream_(std::move(socket)) {}

  ~Session() {
    std::lock_guard lock(server_->mu);
    server_->sessions.erase(this);
  }

  void start() {
    {
      std::lock_guard lock(server_->mu);
      server_->sessions.emplace(this, weak_from_this());
    }
    if (server_->shuttingDown) return close();
    stream_.expires_after(server_->options.readHeaderTimeout);
    waitForRequest();
  }

  // Shutdown: a connection with no request under way is closed now.
  void closeIfIdle() {
    if (phase_ == Phase::Idle || phase_ == Phase::Closing) close();
  }
  // End of the shutdown grace: everything goes.
  void close() {
    phase_ = Phase::Closing;
    stream_.close();
  }

 private:
  enum class Phase { Idle, Reading, Handling, Writing, Closing };

  void waitForRequest() {
    if (server_->shuttingDown) return finish();
    if (buffer_.size() > 0) return readHeader();
    phase_ = Phase::Idle;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->onFirstBytes(ec, n);
                            });
  }

  void onFirstBytes(const boost::system::error_code& ec, std::size_t n) {
    if (ec) return finish();
    buffer_.commit(n);
    if (!firstRequest_) stream_.expires_after(server_->options.readHeaderTimeout);
    readHeader();
  }

  void readHeader() {
    phase_ = Phase::Reading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
    parser_->body_limit(boost::none);  // the route's limit is applied while reading
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              self->onHeader(ec);
                            });
  }

  void onHeader(const boost::system::error_code& ec) {
    if (ec) {
      if (ec == http::error::header_limit) return replyProtocolError(431, "");
      if (isParseError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
        return replyProtocolError(400, "");
      }
      return finish();  // timeout, the client went away, or the socket was closed
    }
    stream_.expires_never();

    auto& head = parser_->get();
    HttpRequest req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.version = head.version();
    for (const auto& field : head) {
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    keepAlive_ = head.keep_alive();
    version_ = head.version();

    auto target = parseTarget(req.target, req.method);
    if (!target) return replyProtocolError(400, "");
    req.path = std::move(target->path);
    req.rawQuery = std::move(target->rawQuery);
    const auto hosts = req.headerValues("Host");
    if (hosts.size() > 1) return replyProtocolError(400, "too many Host headers");
    if (!target->host.empty()) {
      req.host = std::move(target->host);
    } else if (!hosts.empty()) {
      req.host = std::string(hosts.front());
    } else if (req.version >= 11) {
      return replyProtocolError(400, "missing required Host header");
    }

    const auto expect = req.header("Expect");
    const bool expectContinue = req.version >= 11 && expect && equalsIgnoreCaseASCII(*expect, "100-continue");
    bodyLimit_ = server_->router->bodyLimit(req);
    discarded_ = 0;
    request_ = std::move(req);

    if (parser_->is_done()) return dispatch();
    if (bodyLimit_ == 0) {
      // The handler reads no body. A client waiting for "100 Continue" has
      // not sent it; otherwise skip a small one to keep the connection.
      if (expectContinue) {
        closeAfterReply_ = true;
        return dispatch();
      }
      discarding_ = true;
      return readBody();
    }
    discarding_ = false;
    if (expectContinue) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](const boost::system::error_code& wec, std::size_t) {
                          if (wec) return self->finish();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    auto& body = parser_->get().body();
    body.data = chunk_.data();
    body.size = chunk_.size();
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       self->onBody(ec);
                     });
  }

  void onBody(const boost::system::error_code& ec) {
    if (ec) return finish();  // the client went away or sent a broken body
    const std::size_t got = chunk_.size() - parser_->get().body().size;
    if (discarding_) {
      discarded_ += got;
      if (discarded_ > server_->options.maxDiscardBytes && !parser_->is_done()) {
        closeAfterReply_ = true;
        return dispatch();
      }
    } else {
      const std::size_t room = bodyLimit_ - request_.body.size();
      request_.body.append(chunk_.data(), std::min(got, room));
      if (got > room) {
        // Oversized: the rest is never read, so the connection cannot be reused.
        request_.bodyTooLarge = true;
        closeAfterReply_ = true;
        return dispatch();
      }
    }
    if (parser_->is_done()) return dispatch();
    readBody();
  }

  void dispatch() {
    phase_ = Phase::Handling;
    auto request = std::make_shared<HttpRequest>(std::move(request_));
    request_ = HttpRequest{};
    // Keeps the I/O thread running until the reply has been posted back.
    auto executor = asio::prefer(server_->io.get_executor(), asio::execution::outstanding_work.tracked);
    server_->pool->submit([self = shared_from_this(), request, executor, router = server_->router] {
      HttpResponse res;
      try {
        res = router->serve(*request);
      } catch (const std::exception& e) {
        log::line(std::string("admin: request ") + request->method + " " + request->target +
                  " failed: " + e.what());
        res = HttpResponse{};
        res.status = 500;
        res.setHeader("Content-Type", "text/plain; charset=utf-8");
        res.body = "500 Internal Server Error\n";
        res.close = true;
      }
      asio::post(executor, [self, request, res = std::move(res)]() mutable {
        self->reply(std::move(res), *request);
      });
    });
  }

  void reply(HttpResponse res, const HttpRequest& req) {
    if (!stream_.socket().is_open() || phase_ == Phase::Closing) return;  // closed by the shutdown
    const bool keepAlive = keepAlive_ && !closeAfterReply_ && !res.close && !server_->shuttingDown;
    write(res, req.method == "HEAD", keepAlive);
  }

  // Replies to a request the server could not read and closes.
  void replyProtocolError(int status, std::string_view reason) {
    HttpResponse res;
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.body = std::to_string(status) + " " + std::string(statusText(status));
    if (!reason.empty()) res.body += ": " + std::string(reason);
    version_ = 11;
    write(res, false, false);
  }

  void write(const HttpResponse& res, bool headOnly, bool keepAlive) {
    phase_ = Phase::Writing;
    out_.clear();
    out_ += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out_ += std::to_string(res.status);
    out_ += ' ';
    out_ += statusText(res.status);
    out_ += "\r\n";
    for (const auto& [name, value] : res.headers) {
      if (equalsIgnoreCaseASCII(name, "Content-Length") || equalsIgnoreCaseASCII(name, "Connection")) continue;
      out_ += name + ": " + value + "\r\n";
    }
    for (const auto& [name, value] : server_->options.replyHeaders) {
      if (!res.header(name)) out_ += name + ": " + value + "\r\n";
    }
    if (!res.header("Date")) out_ += "Date: " + httpDate() + "\r\n";
    const bool bodyAllowed = res.status >= 200 && res.status != 204 && res.status != 304;
    if (bodyAllowed) out_ += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    if (!keepAlive && version_ >= 11) out_ += "Connection: close\r\n";
    if (keepAlive && version_ == 10) out_ += "Connection: keep-alive\r\n";
    out_ += "\r\n";
    if (bodyAllowed && !headOnly) out_ += res.body;
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), keepAlive](const boost::system::error_code& ec, std::size_t) {
                        self->onWritten(ec, keepAlive);
                      });
  }

  void onWritten(const boost::system::error_code& ec, bool keepAlive) {
    if (ec || !keepAlive || server_->shuttingDown) return finish();
    firstRequest_ = false;
    closeAfterReply_ = false;
    // Idle until the next request's first byte; then the header limit counts.
    stream_.expires_after(server_->options.idleTimeout);
    waitForRequest();
  }

  // Ends the connection: send FIN, then read and drop what the client still
  // sends for a moment, so that unread request bytes do not turn the close
  // into a reset that could destroy the reply in flight.
  void finish() {
    if (phase_ == Phase::Closing) return;
    phase_ = Phase::Closing;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      stream_.close();
      return;
    }
    stream_.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                              if (ec) {
                                self->stream_.close();
                                return;
                              }
                              self->drain();
                            });
  }

  const std::shared_ptr<HttpServer::State> server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::array<char, 16384> chunk_{};
  Phase phase_ = Phase::Idle;
  bool firstRequest_ = true;
  bool keepAlive_ = false;
  unsigned version_ = 11;
  bool closeAfterReply_ = false;
  bool discarding_ = false;
  std::size_t bodyLimit_ = 0;
  std::size_t discarded_ = 0;
  HttpRequest request_;
  std::string out_;
};

}  // namespace

void HttpServer::State::startAccept() {
  accepting = true;
  acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
    self->onAccept(ec, std::move(socket));
  });
}

void HttpServer::State::onAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (shuttingDown) {
    accepting = false;
    setServed({});
    return;
  }
  if (ec) {
    if (isTemporaryAcceptError(ec)) {
      acceptDelay = acceptDelay.count() == 0 ? std::chrono::milliseconds(5)
                                             : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
      log::line("admin: accept error: " + ec.message() + "; retrying in " +
                std::to_string(acceptDelay.count()) + "ms");
      acceptRetry.expires_after(acceptDelay);
      acceptRetry.async_wait([self = shared_from_this()](const boost::system::error_code& wec) {
        if (wec || self->shuttingDown) {
          self->accepting = false;
          self->setServed({});
          return;
        }
        self->startAccept();
      });
      return;
    }
    accepting = false;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    setServed(fail("accept tcp " + address + ": " + ec.message()));
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  std::make_shared<Session>(shared_from_this(), std::move(socket))->start();
  startAccept();
}

std::vector<std::shared_ptr<Session>> HttpServer::State::liveSessions() {
  std::vector<std::shared_ptr<Session>> live;
  std::lock_guard lock(mu);
  for (auto& [raw, weak] : sessions) {
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::State::beginShutdown() {
  if (shutdownBegun) return;
  shutdownBegun = true;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  acceptRetry.cancel();
  if (!accepting) setServed({});
  for (const auto& s : liveSessions()) s->closeIfIdle();
  pollShutdown(std::chrono::steady_clock::now() + options.shutdownGrace, std::chrono::milliseconds(1));
  keepRunning.reset();
}

// Checks with a growing interval whether every connection has ended; at the
// deadline closes those that have not. Ends as soon as none is left, so the
// I/O thread does not linger for the whole grace.
void HttpServer::State::pollShutdown(std::chrono::steady_clock::time_point deadline,
                                     std::chrono::milliseconds interval) {
  graceTimer.expires_after(interval);
  graceTimer.async_wait([self = shared_from_this(), deadline, interval](const boost::system::error_code&) {
    const auto live = self->liveSessions();
    if (live.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      for (const auto& s : live) s->close();
      return;
    }
    self->pollShutdown(deadline, std::min(interval * 2, std::chrono::milliseconds(100)));
  });
}

void HttpServer::State::setServed(Result<> result) {
  if (servedSet) return;
  servedSet = true;
  served.set_value(std::move(result));
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<HttpServer>> HttpServer::listen(std::string_view address,
                                                       std::shared_ptr<const Router> router,
                                                       HttpServerOptions options) {
  auto where = resolveListenAddress(address);
  if (!where) return fail(where.error());

  auto state = std::make_shared<State>(std::move(router), options);
  state->address = std::string(address);
  const std::string prefix = "listen tcp " + state->address + ": ";
  boost::system::error_code ec;
  tcp::endpoint endpoint = where->endpoint;
  state->acceptor.open(endpoint.protocol(), ec);
  if (ec && where->anyHost) {
    // No IPv6 on this machine: every IPv4 interface instead.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), endpoint.port());
    ec = {};
    state->acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(prefix + "socket: " + ec.message());
  if (endpoint.protocol() == tcp::v6() && where->anyHost) {
    state->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
  }
  state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  state->acceptor.bind(endpoint, ec);
  if (ec) return fail(prefix + "bind: " + ec.message());
  state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(prefix + "listen: " + ec.message());
  state->port = state->acceptor.local_endpoint(ec).port();

  std::thread([state] {
    state->io.run();
    state->stoppedPromise.set_value();
  }).detach();
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { shutdown(); }

unsigned short HttpServer::port() const noexcept { return state_->port; }

Result<> HttpServer::serve() {
  auto done = state_->served.get_future();
  asio::post(state_->io, [state = state_] {
    if (state->shuttingDown) {
      state->setServed({});
      return;
    }
    state->startAccept();
  });
  return done.get();
}

void HttpServer::shutdown() {
  if (state_->shuttingDown.exchange(true)) return;
  asio::post(state_->io, [state = state_] { state->beginShutdown(); });
}

bool HttpServer::waitStopped(std::chrono::milliseconds timeout) const {
  return state_->stopped.wait_for(timeout) == std::future_status::ready;
}

}  // namespace vortlin::admin
