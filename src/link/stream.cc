#include "link/stream.h"

#include <algorithm>
#include <cstring>

namespace vortlin {

BufferedReader::BufferedReader(ByteSource& source, std::size_t size) : source_(source), buf_(size) {}

Result<std::size_t> BufferedReader::readUpTo(char* dst, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    if (begin_ < end_) {
      const std::size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(dst + got, buf_.data() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    const std::size_t want = n - got;
    // With a 4096-byte buffer holding 100 bytes, a request for 5000 copies those 100, then asks
    // the source for the other 4900 straight into dst.
    if (want >= buf_.size()) {
      auto r = source_.readSome(dst + got, want);
      if (!r) return fail(std::move(r.error()));
      if (*r == 0) break;
      got += *r;
      continue;
    }
    auto r = source_.readSome(buf_.data(), buf_.size());
    if (!r) return fail(std::move(r.error()));
    if (*r == 0) break;
    begin_ = 0;
    end_ = *r;
  }
  return got;
}

std::string_view BufferedReader::takeBuffered() noexcept {
  const std::string_view rest(buf_.data() + begin_, end_ - begin_);
  begin_ = end_;
  return rest;
}

}  // namespace vortlin
