// Byte streams over memory, for the unit tests, the fuzz targets and the
// benchmarks: the frame codec runs on them exactly as on a socket. Header
// only, so that the fuzz and benchmark builds need nothing of the test
// support library (which brings GoogleTest).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "link/stream.h"

namespace vortlin::testing {

// Reads fixed bytes, at most `chunk` of them per read, so that short reads
// can be tried anywhere. Once the bytes are used up the stream ends, or,
// when `failure` is not empty, every further read fails with that text.
// Given an lvalue the source reads the caller's bytes, which must outlive it
// (a benchmark reads a large buffer without copying it each time); given a
// temporary it keeps its own copy.
// Not thread-safe: one reader at a time.
class MemorySource : public ByteSource {
 public:
  static constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

  explicit MemorySource(std::string_view bytes, std::size_t chunk = kWhole, std::string failure = {})
      : bytes_(bytes), chunk_(chunk), failure_(std::move(failure)) {}
  explicit MemorySource(std::string&& bytes, std::size_t chunk = kWhole, std::string failure = {})
      : owned_(std::move(bytes)), bytes_(owned_), chunk_(chunk), failure_(std::move(failure)) {}
  MemorySource(const MemorySource&) = delete;
  MemorySource& operator=(const MemorySource&) = delete;

  Result<std::size_t> readSome(char* dst, std::size_t n) override {
    if (pos_ == bytes_.size()) {
      if (!failure_.empty()) return fail(failure_);
      return std::size_t{0};
    }
    const std::size_t take = std::min({n, chunk_, bytes_.size() - pos_});
    std::memcpy(dst, bytes_.data() + pos_, take);
    pos_ += take;
    return take;
  }

  // How many bytes have been read so far.
  std::size_t consumed() const { return pos_; }

 private:
  std::string owned_;
  std::string_view bytes_;
  std::size_t chunk_;
  std::string failure_;
  std::size_t pos_ = 0;
};

// Keeps everything written to it, in order. failOnWrite(n) makes the n-th
// write (counting from 1) fail with "broken pipe" and keep nothing.
// Thread-safe: writers and readers may be on different threads.
class MemorySink : public ByteSink {
 public:
  Result<> writeAll(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    ++writes_;
    if (failAt_ == writes_) return fail("broken pipe");
    data_.append(bytes);
    return {};
  }

  // What has been written so far.
  std::string data() const {
    std::lock_guard lock(mu_);
    return data_;
  }
  // How many writes were tried, the failed one included.
  int writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void failOnWrite(int n) {
    std::lock_guard lock(mu_);
    failAt_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::string data_;
  int writes_ = 0;
  int failAt_ = 0;
};

}  // namespace vortlin::testing
