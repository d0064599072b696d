#include "link/tunnel_conn.h"

namespace vortlin {

Result<std::optional<std::size_t>> Conn::readAvailable(char*, std::size_t) {
  return fail("this connection is read only by waiting reads");
}

Result<Conn::WriteProgress> Conn::writeAvailable(std::span<const std::string_view>) {
  return fail("this connection is written only by waiting writes");
}

tunnelConn::tunnelConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), reader_(*conn_, 4096) {}

Result<> tunnelConn::write(const message& m) {
  // Encoded before the lock is taken: the lock covers only the bytes on the wire.
  return writeEncoded(encodeMessage(m));
}

Result<> tunnelConn::writeEncoded(std::string_view body) {
  std::lock_guard lock(writeMu_);
  return writeEncodedFrame(*conn_, body);
}

Result<> tunnelConn::writeFrames(std::span<const std::string_view> frames) {
  std::lock_guard lock(writeMu_);
  return conn_->writeVector(frames);
}

}  // namespace vortlin
