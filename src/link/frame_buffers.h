// Frame buffers kept between the replies of one forwarding loop. A fresh
// buffer costs a page fault per 4 KiB written, since the allocator hands
// freed memory of these sizes back to the system; and a large reply built
// in fresh memory while the previous one's pages are still resident doubles
// the peak. Kept buffers avoid both. The caller lets them all go when it has
// been idle for a while, so an idle agent holds none.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vortlin {

// Not thread-safe: owned by the loop's thread.
class FrameBuffers {
 public:
  // At most this many buffers of up to kSmallCapacity are kept, and one
  // larger buffer (the largest seen, up to kMaxLargeCapacity).
  static constexpr std::size_t kMaxSmall = 64;
  static constexpr std::size_t kSmallCapacity = 256 * 1024;
  static constexpr std::size_t kMaxLargeCapacity = 24 * 1024 * 1024;

  // An empty buffer for a frame of `need` bytes: the large one when `need`
  // exceeds kSmallCapacity and one is kept (even when slightly too small),
  // else a kept small one, else a new string.
  std::string take(std::size_t need);
  // Keeps `buffer` for later when the limits allow; else frees it.
  void give(std::string buffer);
  // Frees every kept buffer.
  void release();
  bool empty() const noexcept { return small_.empty() && large_.capacity() <= kSmallCapacity; }

 private:
  std::vector<std::string> small_;
  std::string large_;
};

}  // namespace vortlin
