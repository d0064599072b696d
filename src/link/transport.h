// The transport seam of gateway connections: how a connection's bytes move.
// Two engines move them, and newTransport() gives every new connection this
// system's, once, where it is dialled (link/dial.cc), adopted from a proxy's
// tunnel, or accepted (link_server/listener.cc). No other code asks which
// engine runs: a caller that would wait for a connection in its own poll
// asks the connection for its readinessSocket().
//
//   direct (link/direct_transport.cc; POSIX): the calling threads make the
//          system calls themselves on a non-blocking socket, TLS through
//          OpenSSL on the same socket (link/tls_socket.h). Once made, the
//          connection has no thread of its own; readinessSocket() is the
//          socket, and readAvailable()/writeAvailable() never wait.
//   asio   (link/asio_transport.cc; Windows): an I/O thread of the
//          connection's own (link/io_thread.h) runs every operation through
//          Boost.Asio, TLS through ssl::stream; the blocking calls hand
//          their work to it and wait. No readiness socket.
//
// Both keep the contract of Conn (link/tunnel_conn.h) and report alike:
// the same error texts for the same causes.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "link/net_conn.h"

namespace vortlin {

class Transport : public NetConn {
 public:
  // How a connect() ended.
  enum class Outcome { Done, TimedOut, Canceled };
  struct Connected {
    boost::system::error_code ec;
    Outcome outcome = Outcome::Done;
  };
  // The client's side of TLS: the context (link/gateway_tls.h) and the name
  // the peer's certificate must carry.
  struct ClientTLS {
    std::shared_ptr<boost::asio::ssl::context> context;
    std::string peerName;
  };

  // The steps that make the connection, before it is handed out: connect(),
  // adopt(), or acceptOn() and accepted(); then at most one handshake (none
  // after a connect() with TLS). Not thread-safe.

  // Resolves `host` and connects within `timeout`, abandoned once `stop` is
  // requested (null: never); with `tls`, the client's handshake too, within
  // the same time. Sets the remote address.
  virtual Connected connect(const std::string& host, const std::string& port, std::chrono::milliseconds timeout,
                            const std::stop_token* stop, const ClientTLS* tls) = 0;
  // Takes over a socket connected elsewhere, which is closed on failure.
  virtual boost::system::error_code adopt(const ConnectedSocket& socket) = 0;
  // The I/O context on which an acceptor is to accept this connection's
  // socket, given the acceptor's own; and the accepted socket taken over.
  virtual boost::asio::io_context& acceptOn(boost::asio::io_context& acceptors) = 0;
  virtual boost::system::error_code accepted(boost::asio::ip::tcp::socket socket) = 0;
  // The TLS handshake on the connected socket within `timeout`; once that has
  // passed, asio::error::timed_out. The client checks the peer's name.
  virtual boost::system::error_code handshakeAsClient(const ClientTLS& tls, std::chrono::milliseconds timeout) = 0;
  virtual boost::system::error_code handshakeAsServer(std::shared_ptr<boost::asio::ssl::context> context,
                                                      std::chrono::milliseconds timeout) = 0;

  // The TLS session once a handshake began, else null: for the error text
  // of a failed handshake, and for tests.
  virtual SSL* tlsSession() noexcept = 0;

 protected:
  Transport() = default;

  // The texts of failures, the same for both engines: "OP PEER: use of
  // closed network connection" once close() was called, else the cause. A
  // read's end of stream (also a TLS peer that closed without close_notify)
  // reads as 0 bytes.
  std::string closedText(const char* op) const;
  std::string failureText(const char* op, int systemError) const;
  Result<std::size_t> readOutcome(const boost::system::error_code& ec, std::size_t got) const;
  Result<> writeOutcome(const boost::system::error_code& ec) const;

  // Resolves and connects `socket` (and, when `tls` is given, runs the
  // client handshake on it) within `timeout`, abandoned when `stop` is
  // requested. Sets the remote address on success. The handlers run on
  // `ioc`'s thread: with `runHere` the calling thread, for as long as the
  // call lasts; otherwise a thread that runs `ioc` already.
  Connected resolveAndConnect(boost::asio::io_context& ioc, bool runHere, boost::asio::ip::tcp::socket& socket,
                              boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls, const std::string& host,
                              const std::string& port, std::chrono::milliseconds timeout, const std::stop_token* stop);

  std::atomic<bool> closed_{false};
};

// A connection-to-be with this system's engine.
std::shared_ptr<Transport> newTransport();

// Whether this system's engine is the direct one. Only for the development
// gateway, which runs the direct engine's TLS (link/tls_socket.h) on sockets
// of its own event loop; everything else asks a connection for its
// readinessSocket().
bool transportIsDirect() noexcept;

// The two engines, for newTransport().
std::shared_ptr<Transport> newDirectTransport();
std::shared_ptr<Transport> newAsioTransport();

}  // namespace vortlin
