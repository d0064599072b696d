// A TCP or TLS connection of the gateway protocol (Boost.Asio + OpenSSL),
// made by link/dial.h (or, in the development gateway and tests, by the
// server side in link_server/).
// A TLS connection (and any connection on Windows) runs its own I/O thread;
// the blocking calls below hand their work to it and wait, so one reader and
// one writer can use it at the same time (OpenSSL does not allow two threads
// inside one SSL object). A plain TCP connection on POSIX reads and writes on
// the calling threads instead; a dialled one has no I/O thread left after
// the connect. Either way close() from any thread makes pending calls fail
// at once.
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

}  // namespace vortlin
