// The direct engine (see link/transport.h): the calling threads make the
// system calls themselves, plain TCP through sys/socket_io.h, TLS through
// OpenSSL on the same non-blocking socket (link/tls_socket.h).

#include <boost/asio/error.hpp>
#include <optional>
#include <utility>

#include "link/gateway_tls.h"
#include "link/tcp_socket.h"
#include "link/tls_socket.h"
#include "link/transport.h"
#include "sys/socket_close.h"
#include "sys/socket_io.h"

namespace vortlin {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class DirectTransport final : public Transport {
 public:
  ~DirectTransport() override {
    close();
    tls_.reset();
    // Closed with the connection, never before, so a caller never meets a reused descriptor.
    if (socket_) sys::closeSocket(*socket_);
  }

  // Connects on a short-lived io_context run by the calling thread, then
  // takes the descriptor from Boost.Asio. No thread is left behind, not even
  // the resolver's (which lives as long as the io_context that resolved).
  Connected connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                    const std::stop_token* stop, const ClientTLS* tls) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    asio::io_context ioc(1);
    tcp::socket socket(ioc);
    Connected r = resolveAndConnect(ioc, true, socket, nullptr, host, port, timeout, stop);
    if (r.outcome != Outcome::Done || r.ec) return r;
    socket_ = socket.release(r.ec);
    if (r.ec || tls == nullptr) return r;
    r.ec = handshake(TLSSocket::Role::Client, tls->context, &tls->peerName, deadline);
    if (r.ec == asio::error::timed_out) r.outcome = Outcome::TimedOut;
    return r;
  }

  error_code adopt(const ConnectedSocket& socket) override {
    peer_ = socket.peer;
    socket_ = socket.handle;
    sys::tuneTCP(socket.handle);
    return {};
  }

  asio::io_context& acceptOn(asio::io_context& acceptors) override { return acceptors; }

  error_code accepted(tcp::socket socket) override {
    error_code ec;
    peer_ = endpointText(socket.remote_endpoint(ec));
    tuneSocket(socket);
    socket_ = socket.release(ec);
    if (ec) socket_.reset();
    return ec;
  }

  error_code handshakeAsClient(const ClientTLS& tls, std::chrono::milliseconds timeout) override {
    return handshake(TLSSocket::Role::Client, tls.context, &tls.peerName, std::chrono::steady_clock::now() + timeout);
  }

  error_code handshakeAsServer(std::shared_ptr<asio::ssl::context> context,
                               std::chrono::milliseconds timeout) override {
    return handshake(TLSSocket::Role::Server, std::move(context), nullptr, std::chrono::steady_clock::now() + timeout);
  }

  SSL* tlsSession() noexcept override { return tls_ ? tls_->ssl() : nullptr; }

  std::optional<sys::SocketHandle> readinessSocket() const noexcept override { return socket_; }

  Result<std::size_t> readSome(char* dst, std::size_t n) override {
    if (tls_) {
      const auto [ec, got] = tls_->readSome(dst, n, closed_);
      return readOutcome(ec, got);
    }
    const sys::DirectIoResult r = sys::receiveSome(*socket_, dst, n, closed_);
    if (r.closed) return fail(closedText("read"));
    if (r.error != 0) return fail(failureText("read", r.error));
    return r.bytes;
  }

  Result<std::optional<std::size_t>> readAvailable(char* dst, std::size_t n) override {
    if (tls_) {
      const TLSSocket::Available r = tls_->readAvailable(dst, n, closed_);
      if (r.wouldBlock) return std::nullopt;
      return readOutcome(r.error, r.bytes);
    }
    if (closed_) return fail(closedText("read"));
    const sys::DirectIoResult r = sys::receiveOnce(*socket_, dst, n);
    if (r.wouldBlock) return std::nullopt;
    // After close() the shut-down socket reads as ended or failed: say why.
    if ((r.error != 0 || r.bytes == 0) && closed_) return fail(closedText("read"));
    if (r.error != 0) return fail(failureText("read", r.error));
    return r.bytes;
  }

  Result<WriteProgress> writeAvailable(std::span<const std::string_view> pieces) override {
    if (tls_) {
      const TLSSocket::Progress r = tls_->writeAvailable(pieces, closed_);
      if (auto failed = writeOutcome(r.error); !failed) return fail(std::move(failed.error()));
      return WriteProgress{.taken = r.taken, .full = r.full};
    }
    if (closed_) return fail(closedText("write"));
    const sys::DirectIoResult r = sys::sendOnce(*socket_, pieces);
    if (r.wouldBlock) return WriteProgress{.taken = 0, .full = true};
    if (r.error != 0) return fail(closed_ ? closedText("write") : failureText("write", r.error));
    std::size_t total = 0;
    for (const std::string_view p : pieces) total += p.size();
    return WriteProgress{.taken = r.bytes, .full = r.bytes < total};
  }

  bool outputHeld() noexcept override { return tls_ && tls_->outputHeld(); }

  Result<> writeAll(std::string_view bytes) override { return writeVector(std::span(&bytes, 1)); }

  // Gathered system calls for plain TCP; over TLS small pieces share
  // records, and a frame leaves in one send when the socket has room.
  Result<> writeVector(std::span<const std::string_view> pieces) override {
    if (tls_) return writeOutcome(tls_->write(pieces, closed_));
    const sys::DirectIoResult r = sys::sendAll(*socket_, pieces, closed_);
    if (r.closed) return fail(closedText("write"));
    if (r.error != 0) return fail(failureText("write", r.error));
    return {};
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    // Wakes the callers waiting for the socket; the descriptor stays open
    // until the connection goes.
    if (socket_) sys::shutdownBoth(*socket_);
  }

 private:
  error_code handshake(TLSSocket::Role role, std::shared_ptr<asio::ssl::context> context, const std::string* peerName,
                       std::chrono::steady_clock::time_point deadline) {
    context_ = std::move(context);
    SSL* ssl = SSL_new(context_->native_handle());
    if (peerName != nullptr) requirePeerName(ssl, *peerName);
    tls_ = std::make_unique<TLSSocket>(ssl, *socket_);
    return tls_->handshake(role, deadline);
  }

  std::optional<sys::SocketHandle> socket_;  // owned; read and written by the calling threads
  std::shared_ptr<asio::ssl::context> context_;
  std::unique_ptr<TLSSocket> tls_;  // over socket_ once a handshake began
};

}  // namespace

std::shared_ptr<Transport> newDirectTransport() { return std::make_shared<DirectTransport>(); }

}  // namespace vortlin
