// Byte stream interfaces under the frame codec, and the buffered reader that
// readFrame uses. The codec sees only these, so it runs on byte buffers in
// tests and on sockets in production.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vortlin {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads between 1 and `n` bytes into `dst`; 0 means the stream has ended.
  // REQUIRES: n > 0.
  virtual Result<std::size_t> readSome(char* dst, std::size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Hands over all of `bytes` or reports an error.
  virtual Result<> writeAll(std::string_view bytes) = 0;
  // Hands over every piece in order, as if joined. A sink that can send many
  // pieces in one go (one system call, few segments) overrides this; by
  // default each is one writeAll and the first failure stops the rest.
  virtual Result<> writeVector(std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) {
      if (auto r = writeAll(piece); !r) return r;
    }
    return {};
  }
  Result<> writeGathered(std::string_view head, std::string_view body) {
    const std::string_view pieces[2] = {head, body};
    return writeVector(pieces);
  }
};

// A buffered reader over a ByteSource (which must outlive it). Reads that are
// at least as large as the buffer bypass it once it is drained.
// Not thread-safe: one reader at a time.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t size = 4096);

  // Reads until `n` bytes are in `dst` or the stream ends. Returns how many
  // bytes were read (fewer than `n` only at the end of the stream), or the
  // source's error.
  Result<std::size_t> readUpTo(char* dst, std::size_t n);

  // The bytes read from the source but not yet handed out, now counted as
  // handed out: for a reader that takes over the source from here. Valid
  // until the next readUpTo.
  std::string_view takeBuffered() noexcept;

 private:
  ByteSource& source_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;  // unread bytes are buf_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace vortlin
