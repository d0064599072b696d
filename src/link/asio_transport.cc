// The Boost.Asio engine (see link/transport.h): every operation runs on the
// connection's own I/O thread, TLS through ssl::stream; the blocking calls
// hand their work to that thread and wait.

#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "link/gateway_tls.h"
#include "link/io_thread.h"
#include "link/tcp_socket.h"
#include "link/transport.h"
#include "sys/socket_close.h"

namespace vortlin {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

class AsioTransport final : public Transport {
 public:
  ~AsioTransport() override {
    close();
    // The sockets are members: stop the thread before they are destroyed.
    if (io_) io_->join();
  }

  // On the connection's own I/O thread, which stays to serve it.
  Connected connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                    const std::stop_token* stop, const ClientTLS* tls) override {
    io_ = std::make_unique<IoThread>();
    if (tls != nullptr) {
      context_ = tls->context;
      tls_.emplace(io_->ioc, *context_);
      requirePeerName(tls_->native_handle(), tls->peerName);
    } else {
      plain_.emplace(io_->ioc);
    }
    return resolveAndConnect(io_->ioc, false, socket(), tls_ ? &*tls_ : nullptr, host, port, timeout, stop);
  }

  error_code adopt(const ConnectedSocket& socket) override {
    peer_ = socket.peer;
    io_ = std::make_unique<IoThread>();
    plain_.emplace(io_->ioc);
    const error_code ec = io_->run<error_code>([&](auto done) {
      error_code ec;
      plain_->assign(socket.ipv6 ? tcp::v6() : tcp::v4(), socket.handle, ec);
      done(ec);
    });
    if (ec) {
      sys::closeSocket(socket.handle);
    } else {
      tuneSocket(*plain_);
    }
    return ec;
  }

  asio::io_context& acceptOn(asio::io_context&) override {
    io_ = std::make_unique<IoThread>();
    return io_->ioc;
  }

  error_code accepted(tcp::socket socket) override {
    error_code ec;
    peer_ = endpointText(socket.remote_endpoint(ec));
    tuneSocket(socket);
    plain_.emplace(std::move(socket));
    return {};
  }

  error_code handshakeAsClient(const ClientTLS& tls, std::chrono::milliseconds timeout) override {
    return handshake(ssl::stream_base::client, tls.context, &tls.peerName, timeout);
  }

  error_code handshakeAsServer(std::shared_ptr<ssl::context> context, std::chrono::milliseconds timeout) override {
    return handshake(ssl::stream_base::server, std::move(context), nullptr, timeout);
  }

  SSL* tlsSession() noexcept override { return tls_ ? tls_->native_handle() : nullptr; }

  Result<std::size_t> readSome(char* dst, std::size_t n) override {
    using R = std::pair<error_code, std::size_t>;
    const R r = io_->run<R>([&](auto done) {
      if (closed_) return done(R{asio::error::operation_aborted, 0});
      auto handler = [done](error_code ec, std::size_t got) { done(R{ec, got}); };
      if (tls_) {
        tls_->async_read_some(asio::buffer(dst, n), handler);
      } else {
        plain_->async_read_some(asio::buffer(dst, n), handler);
      }
    });
    return readOutcome(r.first, r.second);
  }

  Result<std::optional<std::size_t>> readAvailable(char*, std::size_t) override {
    return fail("read " + peer_ + ": the connection is read on its I/O thread");
  }

  Result<WriteProgress> writeAvailable(std::span<const std::string_view>) override {
    return fail("write " + peer_ + ": the connection is written on its I/O thread");
  }

  Result<> writeAll(std::string_view bytes) override { return writeVector(std::span(&bytes, 1)); }

  // Every piece in one write operation.
  Result<> writeVector(std::span<const std::string_view> pieces) override {
    if (pieces.size() == 1) return writeBuffers(asio::buffer(pieces[0].data(), pieces[0].size()));
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const std::string_view p : pieces) buffers.push_back(asio::buffer(p.data(), p.size()));
    return writeBuffers(buffers);
  }

  void close() noexcept override {
    if (closed_.exchange(true)) return;
    if (!io_) return;  // never connected
    asio::post(io_->ioc, [this] {
      error_code ignored;
      if (!plain_ && !tls_) return;
      socket().shutdown(tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
    });
  }

 private:
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *plain_; }

  template <class Buffers>
  Result<> writeBuffers(const Buffers& buffers) {
    const error_code ec = io_->run<error_code>([&](auto done) {
      if (closed_) return done(error_code(asio::error::operation_aborted));
      auto handler = [done](error_code ec, std::size_t) { done(ec); };
      if (tls_) {
        asio::async_write(*tls_, buffers, handler);
      } else {
        asio::async_write(*plain_, buffers, handler);
      }
    });
    return writeOutcome(ec);
  }

  // The handshake on the I/O thread, the plain socket turned into the TLS
  // stream's; cut short by the time limit it reports timed_out.
  error_code handshake(ssl::stream_base::handshake_type side, std::shared_ptr<ssl::context> context,
                       const std::string* peerName, std::chrono::milliseconds timeout) {
    return io_->run<error_code>([&](auto done) {
      context_ = std::move(context);
      tls_.emplace(std::move(*plain_), *context_);
      plain_.reset();
      if (peerName != nullptr) requirePeerName(tls_->native_handle(), *peerName);
      auto timer = std::make_shared<asio::steady_timer>(io_->ioc, timeout);
      auto finished = std::make_shared<bool>(false);
      auto expired = std::make_shared<bool>(false);
      timer->async_wait([this, finished, expired](error_code ec) {
        if (ec || *finished) return;
        *expired = true;
        error_code ignored;
        socket().close(ignored);
      });
      tls_->async_handshake(side, [done, timer, finished, expired](error_code ec) {
        *finished = true;
        timer->cancel();
        done(*expired ? error_code(asio::error::timed_out) : ec);
      });
    });
  }

  // First: destroyed last, after every handler has run.
  std::unique_ptr<IoThread> io_;
  std::shared_ptr<ssl::context> context_;
  std::optional<tcp::socket> plain_;
  std::optional<ssl::stream<tcp::socket>> tls_;
};

}  // namespace

std::shared_ptr<Transport> newAsioTransport() { return std::make_shared<AsioTransport>(); }

}  // namespace vortlin
