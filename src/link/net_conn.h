// A TCP or TLS connection of the gateway protocol (Boost.Asio + OpenSSL),
// made by link/dial.h (or, in the development gateway and tests, by the
// server side in link_server/).
// One reader and one writer may use it at the same time; close() from any
// thread makes pending calls fail at once.
// POSIX (sys::directSocketIO()): the calling threads make the system calls
// themselves, plain TCP through sys/socket_io.h, TLS through OpenSSL on the
// same non-blocking socket (link/tls_socket.h); no thread of the connection's
// own exists once it is made.
// Windows: every connection runs its own I/O thread (link/io_thread.h); the
// blocking calls below hand their work to it and wait.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/tunnel_conn.h"

namespace vortlin {

struct NetConnState;

class NetConn final : public Conn {
 public:
  ~NetConn() override;
  NetConn(const NetConn&) = delete;
  NetConn& operator=(const NetConn&) = delete;

  Result<std::size_t> readSome(char* dst, std::size_t n) override;
  // Where the calling threads make the system calls (sys::directSocketIO()).
  std::optional<sys::SocketHandle> readinessSocket() const noexcept override;
  Result<std::optional<std::size_t>> readAvailable(char* dst, std::size_t n) override;
  Result<WriteProgress> writeAvailable(std::span<const std::string_view> pieces) override;
  bool outputHeld() noexcept override;
  Result<> writeAll(std::string_view bytes) override;
  // Every piece in one write operation (gathered system calls for plain TCP;
  // over TLS small pieces share records, and a frame leaves in one send when
  // the socket has room).
  Result<> writeVector(std::span<const std::string_view> pieces) override;
  void close() noexcept override;

  // "ip:port" of the peer, as known at connect/accept time.
  const std::string& remoteAddress() const noexcept;

 private:
  friend struct NetConnAccess;
  NetConn();
  std::unique_ptr<NetConnState> s_;
};

}  // namespace vortlin
