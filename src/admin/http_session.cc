#include "admin/http_session.h"

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "admin/http_server_state.h"
#include "admin/request_target.h"
#include "admin/response_text.h"
#include "base/ascii.h"
#include "base/host_port.h"
#include "base/log.h"

namespace vortlin::admin {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool isParseError(const boost::system::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_target).category();
}

}  // namespace

HttpSession::HttpSession(std::shared_ptr<HttpServer::State> server, tcp::socket socket)
    : server_(std::move(server)), stream_(std::move(socket)) {}

HttpSession::~HttpSession() {
  std::lock_guard lock(server_->mu);
  server_->sessions.erase(this);
}

void HttpSession::start() {
  {
    std::lock_guard lock(server_->mu);
    server_->sessions.emplace(this, weak_from_this());
  }
  if (server_->shuttingDown) return close();
  stream_.expires_after(server_->options.readHeaderTimeout);
  waitForRequest();
}

void HttpSession::closeIfIdle() {
  if (phase_ == Phase::Idle || phase_ == Phase::Closing) close();
}

void HttpSession::close() {
  phase_ = Phase::Closing;
  stream_.close();
}

void HttpSession::waitForRequest() {
  if (server_->shuttingDown) return finish();
  if (buffer_.size() > 0) return readHeader();
  phase_ = Phase::Idle;
  stream_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                            self->onFirstBytes(ec, n);
                          });
}

void HttpSession::onFirstBytes(const boost::system::error_code& ec, std::size_t n) {
  if (ec) return finish();
  buffer_.commit(n);
  if (!firstRequest_) stream_.expires_after(server_->options.readHeaderTimeout);
  readHeader();
}

void HttpSession::readHeader() {
  phase_ = Phase::Reading;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options.maxHeaderBytes));
  parser_->body_limit(boost::none);  // the route's limit is applied while reading
  http::async_read_header(stream_, buffer_, *parser_,
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            self->onHeader(ec);
                          });
}

void HttpSession::onHeader(const boost::system::error_code& ec) {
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
  boost::system::error_code peerError;
  const tcp::endpoint peer = stream_.socket().remote_endpoint(peerError);
  if (!peerError) req.peer = joinHostPort(peer.address().to_string(), std::to_string(peer.port()));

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

void HttpSession::readBody() {
  auto& body = parser_->get().body();
  body.data = chunk_.data();
  body.size = chunk_.size();
  http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
    if (ec == http::error::need_buffer) ec = {};
    self->onBody(ec);
  });
}

void HttpSession::onBody(const boost::system::error_code& ec) {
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

void HttpSession::dispatch() {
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
      log::line(std::string("admin: request ") + request->method + " " + request->target + " failed: " + e.what());
      res = HttpResponse{};
      res.status = 500;
      res.setHeader("Content-Type", "text/plain; charset=utf-8");
      res.body = "500 Internal Server Error\n";
      res.close = true;
    }
    asio::post(executor, [self, request, res = std::move(res)]() mutable { self->reply(std::move(res), *request); });
  });
}

void HttpSession::reply(HttpResponse res, const HttpRequest& req) {
  if (!stream_.socket().is_open() || phase_ == Phase::Closing) return;  // closed by the shutdown
  const bool keepAlive = keepAlive_ && !closeAfterReply_ && !res.close && !server_->shuttingDown;
  write(res, req.method == "HEAD", keepAlive);
}

void HttpSession::replyProtocolError(int status, std::string_view reason) {
  HttpResponse res;
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::to_string(status) + " " + std::string(statusText(status));
  if (!reason.empty()) res.body += ": " + std::string(reason);
  version_ = 11;
  write(res, false, false);
}

void HttpSession::write(const HttpResponse& res, bool headOnly, bool keepAlive) {
  phase_ = Phase::Writing;
  out_ = responseText(res, ReplyFraming{version_, headOnly, keepAlive}, server_->options.replyHeaders,
                      std::chrono::system_clock::now());
  asio::async_write(stream_, asio::buffer(out_),
                    [self = shared_from_this(), keepAlive](const boost::system::error_code& ec, std::size_t) {
                      self->onWritten(ec, keepAlive);
                    });
}

void HttpSession::onWritten(const boost::system::error_code& ec, bool keepAlive) {
  if (ec || !keepAlive || server_->shuttingDown) return finish();
  firstRequest_ = false;
  closeAfterReply_ = false;
  // Idle until the next request's first byte; then the header limit counts.
  stream_.expires_after(server_->options.idleTimeout);
  waitForRequest();
}

void HttpSession::finish() {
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

void HttpSession::drain() {
  stream_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                            if (ec) {
                              self->stream_.close();
                              return;
                            }
                            self->drain();
                          });
}

}  // namespace vortlin::admin
