// One live gateway connection: the connection, a 4096-byte buffered reader
// over it, and the write lock that keeps frames whole.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "link/frame.h"
#include "link/message.h"
#include "link/stream.h"
#include "sys/socket_io.h"

namespace vortlin {

// A bidirectional byte stream that can be closed from any thread. After
// close() every pending and later read or write fails at once.
// readSome and writeAll may run at the same time from two threads (one
// reader, one writer); close() is safe from any thread at any time.
//
// A connection whose I/O the calling threads make themselves may also be read
// and written without waiting, by a caller that waits for the socket in its
// own poll (beside other sockets) instead of in readSome and writeAll.
class Conn : public ByteSource, public ByteSink {
 public:
  virtual void close() noexcept = 0;

  // The socket to wait on (readable) before readAvailable(); nothing where
  // the connection cannot be read that way (then only readSome reads).
  virtual std::optional<sys::SocketHandle> readinessSocket() const noexcept { return std::nullopt; }

  // Reads between 1 and `n` bytes that are there without waiting; 0: the
  // stream has ended; nothing: no byte is there yet (wait for the socket).
  // Bytes the connection already holds (decrypted, or received and not yet
  // decrypted) are read before it reports nothing, so a reader that reads
  // until "nothing" may wait for the socket afterwards. Fails as readSome.
  // REQUIRES: readinessSocket(); one reader at a time.
  virtual Result<std::optional<std::size_t>> readAvailable(char* dst, std::size_t n);

  // What writeAvailable achieved.
  struct WriteProgress {
    std::size_t taken = 0;  // bytes of the pieces, from their start, that are the connection's now
    bool full = false;      // it takes no more now: call again once the socket is writable
  };
  // Writes without waiting, from the start of `pieces`, what the connection
  // takes now; bytes taken leave in order. A connection may hold output the
  // socket did not take yet (TLS records; `full` is then set even when every
  // byte was taken), which a later call, with the rest or with nothing,
  // sends first. Once written this way, its reads never wait for room to
  // send either: what they make is held too (outputHeld()). Fails as
  // writeAll (the connection is then unusable).
  // REQUIRES: readinessSocket(); one writer, only through this.
  virtual Result<WriteProgress> writeAvailable(std::span<const std::string_view> pieces);
  // Output held for a later writeAvailable (see there).
  virtual bool outputHeld() noexcept { return false; }
};

class tunnelConn {
 public:
  // `conn` is shared with whoever closes it (the connection run).
  explicit tunnelConn(std::shared_ptr<Conn> conn);
  tunnelConn(const tunnelConn&) = delete;
  tunnelConn& operator=(const tunnelConn&) = delete;

  // Writes `m` as one frame under writeMu. Thread-safe; frames never interleave.
  Result<> write(const message& m);
  // Same for a frame body encoded by the caller (outside the lock).
  Result<> writeEncoded(std::string_view body);
  // Whole frames, length fields included (see beginFrame/endFrame), in one
  // write under writeMu: many replies cost one system call.
  Result<> writeFrames(std::span<const std::string_view> frames);

  // REQUIRES: only the connection's read loop reads, from one thread.
  BufferedReader& reader() noexcept { return reader_; }
  Conn& conn() noexcept { return *conn_; }

 private:
  std::shared_ptr<Conn> conn_;
  BufferedReader reader_;
  std::mutex writeMu_;  // held for the whole of each frame write
};

}  // namespace vortlin
