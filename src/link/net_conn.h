// TCP and TLS connections for the gateway protocol (Boost.Asio + OpenSSL).
// A TLS connection (and any connection on Windows) runs its own I/O thread;
// the blocking calls below hand their work to it and wait, so one reader and
// one writer can use it at the same time (OpenSSL does not allow two threads
// inside one SSL object). A plain TCP connection on POSIX reads and writes on
// the calling threads instead; a dialled one has no I/O thread left after
// the connect. Either way close() from any thread makes pending calls fail
// at once.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/tunnel_conn.h"

namespace vortlin {

struct NetConnState;
struct ListenerState;
struct TLSServerContextState;

class NetConn final : public Conn {
 public:
  ~NetConn() override;
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  Result<std::size_t> readSome(char* dst, std::size_t n) override;
  Result<> writeAll(std::string_view bytes) override;
  // Every piece in one write operation (gathered system calls for plain TCP).
  Result<> writeVector(std::span<const std::string_view> pieces) override;
  void close() noexcept override;

  // "ip:port" of the peer, as known at connect/accept time.
  const std::string& remoteAddress() const noexcept;

 private:
  friend struct NetConnAccess;
  NetConn();
  std::unique_ptr<NetConnState> s_;
};

// Splits "host:port" at its last colon; brackets around an IPv6 host are removed.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// Plain TCP connect within `timeout`, abandoned as soon as `stop` is requested.
// Keep-alive: first probe after 30 s idle, then every 15 s, 9 probes.
Result<std::shared_ptr<NetConn>> dialTCP(std::string_view address, std::chrono::milliseconds timeout,
                                         std::stop_token stop);

// TCP connect and a TLS 1.3-only handshake, together within `timeout`; not
// cancellable. The peer's certificate is verified against OpenSSL's default
// paths (which honour SSL_CERT_FILE / SSL_CERT_DIR) for `serverName` (a DNS
// name, sent as SNI, or an IP address). Verification is never switched off.
// The trusted roots are loaded once and shared by all gateway connections;
// they are read again when SSL_CERT_FILE or SSL_CERT_DIR change, once every
// connection using them has ended, or for connections made 10 minutes later.
Result<std::shared_ptr<NetConn>> dialTLS(std::string_view address, std::string_view serverName,
                                         std::chrono::milliseconds timeout);

// Certificate and key for the server side of TLS.
class TLSServerContext {
 public:
  enum class Versions { TLS13Only, TLS12Only };
  static Result<std::shared_ptr<TLSServerContext>> load(const std::string& certFile, const std::string& keyFile,
                                                        Versions versions = Versions::TLS13Only);
  ~TLSServerContext();

 private:
  friend struct NetConnAccess;
  TLSServerContext();
  std::unique_ptr<TLSServerContextState> s_;
};

// A listening TCP socket. accept() blocks; close() (any thread) makes it fail.
class Listener {
 public:
  // `address` is "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<Listener>> listen(std::string_view address);
  ~Listener();

  // The bound address as "ip:port".
  std::string address() const;
  // Blocks for the next connection (TCP keep-alive and no-delay set).
  Result<std::shared_ptr<NetConn>> accept();
  // Runs the server side of the TLS handshake on a freshly accepted
  // connection within `timeout`; afterwards the connection speaks TLS.
  // REQUIRES: nothing has been read or written on `conn` yet.
  static Result<> handshakeAsServer(NetConn& conn, const TLSServerContext& tls,
                                    std::chrono::milliseconds timeout);
  void close() noexcept;

 private:
  Listener();
  std::unique_ptr<ListenerState> s_;
};

}  // namespace vortlin
