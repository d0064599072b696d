/*
 * Moves bytes over one connection by one of three routes, picked by what NetConnState holds:
 * `directTLS` first, then `direct`, else an asio stream driven through `io`. `directTLS` has to be
 * tested first, since `direct` is set beneath it as well. On each route a result ends as a count
 * or an error text, and `closed`, set once by close(), makes a failure read as a local close
 * rather than as the system's error.
 */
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

std::string closedText(const char* op, const NetConnState& s) {
  return std::string(op) + " " + s.peer + ": use of closed network connection";
}

std::string failureText(const char* op, const NetConnState& s, int err) {
  return std::string(op) + " " + s.peer + ": " + std::system_category().message(err);
}

// Plain TCP where the system allows it: the calling thread makes the system
// calls itself (see sys/socket_io.h).
Result<std::size_t> directRead(NetConnState& s, char* dst, std::size_t n) {
  const sys::DirectIoResult r = sys::receiveSome(*s.direct, dst, n, s.closed);
  if (r.closed) return fail(closedText("read", s));
  if (r.error != 0) return fail(failureText("read", s, r.error));
  return r.bytes;
}

Result<> directWrite(NetConnState& s, std::span<const std::string_view> pieces) {
  const sys::DirectIoResult r = sys::sendAll(*s.direct, pieces, s.closed);
  if (r.closed) return fail(closedText("write", s));
  if (r.error != 0) return fail(failureText("write", s, r.error));
  return {};
}

// The outcome of a read through Boost.Asio or link/tls_socket.h, which report alike.
Result<std::size_t> readOutcome(const NetConnState& s, const error_code& ec, std::size_t got) {
  // Success is tested before `closed`, so bytes that arrived just ahead of a close() are still
  // handed over. `closed` in turn comes before the end-of-stream test: a local close is an error,
  // not the 0 that means the peer has ended.
  if (!ec) return got;
  if (s.closed) return fail(closedText("read", s));
  // A peer that closes without a TLS close_notify has still ended the stream.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return std::size_t{0};
  return fail("read " + s.peer + ": " + ec.message());
}

Result<> writeOutcome(const NetConnState& s, const error_code& ec) {
  if (!ec) return {};
  if (s.closed) return fail(closedText("write", s));
  return fail("write " + s.peer + ": " + ec.message());
}

// Takes one buffer or a vector of them. async_write completes only when all bytes are written or
// an error occurs, so the handler drops the count.
template <class Buffers>
Result<> writeBuffers(NetConnState& s, const Buffers& buffers) {
  const error_code ec = s.io->run<error_code>([&](auto done) {
    // close() sets `closed` before it posts the socket's shutdown to this same I/O thread. If it
    // still reads false here, that shutdown is yet to run and will end the operation started
    // below.
    if (s.closed) return done(error_code(asio::error::operation_aborted));
    auto handler = [done](error_code ec, std::size_t) { done(ec); };
    if (s.tls) {
      asio::async_write(*s.tls, buffers, handler);
    } else {
      asio::async_write(*s.plain, buffers, handler);
    }
  });
  return writeOutcome(s, ec);
}

}  // namespace

NetConn::NetConn() : s_(std::make_unique<NetConnState>()) {}

NetConn::~NetConn() {
  close();
  // Sockets are members of s_: stop the thread before they are destroyed.
  if (s_->io) s_->io->join();
}

const std::string& NetConn::remoteAddress() const noexcept { return s_->peer; }

Result<std::size_t> NetConn::readSome(char* dst, std::size_t n) {
  using R = std::pair<error_code, std::size_t>;
  NetConnState& s = *s_;
  if (s.directTLS) {
    const R r = s.directTLS->readSome(dst, n, s.closed);
    return readOutcome(s, r.first, r.second);
  }
  if (s.direct) return directRead(s, dst, n);
  // The calling thread waits in run() until `done` is called, which keeps `dst` and the captured
  // references valid.
  const R r = s.io->run<R>([&](auto done) {
    if (s.closed) return done(R{asio::error::operation_aborted, 0});
    auto handler = [done](error_code ec, std::size_t got) { done(R{ec, got}); };
    if (s.tls) {
      s.tls->async_read_some(asio::buffer(dst, n), handler);
    } else {
      s.plain->async_read_some(asio::buffer(dst, n), handler);
    }
  });
  return readOutcome(s, r.first, r.second);
}

// Given for direct TLS too, where a readable socket need not mean application bytes:
// readAvailable() may still answer nullopt.
std::optional<sys::SocketHandle> NetConn::readinessSocket() const noexcept {
  return s_->direct ? s_->direct : std::nullopt;
}

// Never waits: nullopt means nothing to read yet, while 0 means the stream has ended, so callers
// must keep the two apart.
Result<std::optional<std::size_t>> NetConn::readAvailable(char* dst, std::size_t n) {
  NetConnState& s = *s_;
  if (s.directTLS) {
    const TLSSocket::Available r = s.directTLS->readAvailable(dst, n, s.closed);
    if (r.wouldBlock) return std::nullopt;
    return readOutcome(s, r.error, r.bytes);
  }
  if (!s.direct) return fail("read " + s.peer + ": the connection is read on its I/O thread");
  if (s.closed) return fail(closedText("read", s));
  const sys::DirectIoResult r = sys::receiveOnce(*s.direct, dst, n);
  if (r.wouldBlock) return std::nullopt;
  // After close() the shut-down socket reads as ended or failed: say why.
  if ((r.error != 0 || r.bytes == 0) && s.closed) return fail(closedText("read", s));
  if (r.error != 0) return fail(failureText("read", s, r.error));
  return r.bytes;
}

Result<Conn::WriteProgress> NetConn::writeAvailable(std::span<const std::string_view> pieces) {
  NetConnState& s = *s_;
  if (s.directTLS) {
    const TLSSocket::Progress r = s.directTLS->writeAvailable(pieces, s.closed);
    if (auto failed = writeOutcome(s, r.error); !failed) return fail(std::move(failed.error()));
    return WriteProgress{.taken = r.taken, .full = r.full};
  }
  if (!s.direct) return fail("write " + s.peer + ": the connection is written on its I/O thread");
  if (s.closed) return fail(closedText("write", s));
  const sys::DirectIoResult r = sys::sendOnce(*s.direct, pieces);
  if (r.wouldBlock) return WriteProgress{.taken = 0, .full = true};
  if (r.error != 0) return fail(s.closed ? closedText("write", s) : failureText("write", s, r.error));
  // `full` is worked out from the shortfall: for pieces of 10 and 20 bytes, 25 taken of 30 gives
  // full = true, and all 30 taken gives false.
  std::size_t total = 0;
  for (const std::string_view p : pieces) total += p.size();
  return WriteProgress{.taken = r.bytes, .full = r.bytes < total};
}

bool NetConn::outputHeld() noexcept { return s_->directTLS && s_->directTLS->outputHeld(); }

Result<> NetConn::writeAll(std::string_view bytes) { return writeVector(std::span(&bytes, 1)); }

Result<> NetConn::writeVector(std::span<const std::string_view> pieces) {
  NetConnState& s = *s_;
  if (s.directTLS) return writeOutcome(s, s.directTLS->write(pieces, s.closed));
  if (s.direct) return directWrite(s, pieces);
  if (pieces.size() == 1) return writeBuffers(s, asio::buffer(pieces[0].data(), pieces[0].size()));
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(pieces.size());
  for (const std::string_view p : pieces) buffers.push_back(asio::buffer(p.data(), p.size()));
  return writeBuffers(s, buffers);
}

void NetConn::close() noexcept {
  NetConnState& s = *s_;
  // Only the first caller goes on. The flag is set before the shutdown, so a call woken by it
  // finds `closed` true and reports the close.
  if (s.closed.exchange(true)) return;
  if (s.direct) {
    // Wakes the callers waiting for the socket; the descriptor stays open
    // until the state goes (see NetConnState).
    sys::shutdownBoth(*s.direct);
    return;
  }
  if (!s.io) return;  // never connected
  // Posted, not done here: an asio socket must not be used by two threads at once, and the I/O
  // thread may be working on it.
  asio::post(s.io->ioc, [&s] {
    error_code ignored;
    if (!s.plain && !s.tls) return;
    s.socket().shutdown(tcp::socket::shutdown_both, ignored);
    s.socket().close(ignored);
  });
}

}  // namespace vortlin
