#include "link/net_conn.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <utility>
#include <vector>

#include "link/net_conn_state.h"
#include "sys/socket_io.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Plain TCP where the system allows it: the calling thread makes the system
// calls itself (see sys/socket_io.h). close() only shuts the socket down,
// which wakes every waiting call, and the descriptor is closed with the
// object, so it is never reused under a caller.
bool directIO(const NetConnState& s) { return s.plain.has_value() && !s.tls && sys::directSocketIO(); }

std::string closedText(const char* op, const NetConnState& s) {
  return std::string(op) + " " + s.peer + ": use of closed network connection";
}

std::string failureText(const char* op, const NetConnState& s, int err) {
  return std::string(op) + " " + s.peer + ": " + std::system_category().message(err);
}

Result<std::size_t> directRead(NetConnState& s, char* dst, std::size_t n) {
  const sys::DirectIoResult r = sys::receiveSome(s.plain->native_handle(), dst, n, s.closed);
  if (r.closed) return fail(closedText("read", s));
  if (r.error != 0) return fail(failureText("read", s, r.error));
  return r.bytes;
}

Result<> directWrite(NetConnState& s, std::span<const std::string_view> pieces) {
  const sys::DirectIoResult r = sys::sendAll(s.plain->native_handle(), pieces, s.closed);
  if (r.closed) return fail(closedText("write", s));
  if (r.error != 0) return fail(failureText("write", s, r.error));
  return {};
}

template <class Buffers>
Result<> writeBuffers(NetConnState& s, const Buffers& buffers) {
  const error_code ec = s.io.run<error_code>([&](auto done) {
    if (s.closed) return done(error_code(asio::error::operation_aborted));
    auto handler = [done](error_code ec, std::size_t) { done(ec); };
    if (s.tls) {
      asio::async_write(*s.tls, buffers, handler);
    } else {
      asio::async_write(*s.plain, buffers, handler);
    }
  });
  if (!ec) return {};
  if (s.closed) return fail(closedText("write", s));
  return fail("write " + s.peer + ": " + ec.message());
}

}  // namespace

NetConn::NetConn() : s_(std::make_unique<NetConnState>()) {}

NetConn::~NetConn() {
  close();
  // Sockets are members of s_: stop the thread before they are destroyed.
  s_->io.join();
}

const std::string& NetConn::remoteAddress() const noexcept { return s_->peer; }

Result<std::size_t> NetConn::readSome(char* dst, std::size_t n) {
  using R = std::pair<error_code, std::size_t>;
  NetConnState& s = *s_;
  if (directIO(s)) return directRead(s, dst, n);
  const R r = s.io.run<R>([&](auto done) {
    if (s.closed) return done(R{asio::error::operation_aborted, 0});
    auto handler = [done](error_code ec, std::size_t got) { done(R{ec, got}); };
    if (s.tls) {
      s.tls->async_read_some(asio::buffer(dst, n), handler);
    } else {
      s.plain->async_read_some(asio::buffer(dst, n), handler);
    }
  });
  if (!r.first) return r.second;
  if (s.closed) return fail(closedText("read", s));
  // A peer that closes without a TLS close_notify has still ended the stream.
  if (r.first == asio::error::eof || r.first == ssl::error::stream_truncated) return std::size_t{0};
  return fail("read " + s.peer + ": " + r.first.message());
}

Result<> NetConn::writeAll(std::string_view bytes) {
  if (directIO(*s_)) return directWrite(*s_, std::span(&bytes, 1));
  return writeBuffers(*s_, asio::buffer(bytes.data(), bytes.size()));
}

Result<> NetConn::writeVector(std::span<const std::string_view> pieces) {
  if (directIO(*s_)) return directWrite(*s_, pieces);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const std::string_view p : pieces) buffers.push_back(asio::buffer(p.data(), p.size()));
  return writeBuffers(*s_, buffers);
}

void NetConn::close() noexcept {
  NetConnState& s = *s_;
  if (s.closed.exchange(true)) return;
  if (directIO(s)) {
    // Wakes the callers waiting for the socket; the descriptor stays open
    // until the object goes (see directIO).
    sys::shutdownBoth(s.plain->native_handle());
    return;
  }
  asio::post(s.io.ioc, [&s] {
    error_code ignored;
    if (!s.plain && !s.tls) return;
    s.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s.socket().close(ignored);
  });
}

}  // namespace vortlin
