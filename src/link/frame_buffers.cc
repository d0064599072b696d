#include "link/frame_buffers.h"

#include <utility>

namespace vortlin {

std::string FrameBuffers::take(std::size_t need) {
  // The large buffer also serves a need slightly above its size: growing it
  // frees it before the new memory is written, where taking a new buffer
  // would leave both resident.
  if (need > kSmallCapacity && large_.capacity() > kSmallCapacity) return std::exchange(large_, std::string());
  if (!small_.empty()) {
    std::string buffer = std::move(small_.back());
    small_.pop_back();
    return buffer;
  }
  return {};
}

void FrameBuffers::give(std::string buffer) {
  buffer.clear();
  const std::size_t capacity = buffer.capacity();
  if (capacity > kSmallCapacity) {
    if (capacity <= kMaxLargeCapacity && capacity > large_.capacity()) large_ = std::move(buffer);
    return;
  }
  if (small_.size() < kMaxSmall) small_.push_back(std::move(buffer));
}

void FrameBuffers::release() {
  std::vector<std::string>().swap(small_);
  std::string().swap(large_);
}

}  // namespace vortlin
