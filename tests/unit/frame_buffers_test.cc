#include "link/frame_buffers.h"

#include <gtest/gtest.h>

namespace vortlin {
namespace {

std::string bufferOf(std::size_t capacity) {
  std::string s;
  s.reserve(capacity);
  s = "old contents";
  return s;
}

TEST(FrameBuffers, KeepsSmallBuffersAndTheLargestLargeOneWithinTheLimits) {
  FrameBuffers buffers;
  EXPECT_TRUE(buffers.empty());
  EXPECT_EQ(buffers.take(100).capacity(), std::string().capacity());

  buffers.give(bufferOf(4096));
  buffers.give(bufferOf(1024 * 1024));
  EXPECT_FALSE(buffers.empty());
  // A small need gets the small buffer, emptied; the large one stays for a large need.
  std::string small = buffers.take(100);
  EXPECT_GE(small.capacity(), 4096u);
  EXPECT_LT(small.capacity(), FrameBuffers::kSmallCapacity);
  EXPECT_TRUE(small.empty());
  EXPECT_TRUE(buffers.take(100).capacity() < 4096u);
  std::string large = buffers.take(512 * 1024);
  EXPECT_GE(large.capacity(), 1024u * 1024);
  EXPECT_TRUE(buffers.empty());

  // Only the largest large buffer is kept, and none beyond the limit.
  buffers.give(bufferOf(1024 * 1024));
  buffers.give(bufferOf(600 * 1024));
  buffers.give(bufferOf(FrameBuffers::kMaxLargeCapacity + 1));
  EXPECT_GE(buffers.take(900 * 1024).capacity(), 1024u * 1024);
  EXPECT_LT(buffers.take(900 * 1024).capacity(), 600u * 1024);
  // A large need slightly above the kept large buffer still gets it, so
  // that growing it replaces it instead of adding a second one.
  buffers.give(bufferOf(1024 * 1024));
  EXPECT_GE(buffers.take(1024 * 1024 + 2).capacity(), 1024u * 1024);

  // No more than kMaxSmall small ones, and release() lets everything go.
  for (std::size_t i = 0; i < FrameBuffers::kMaxSmall + 5; ++i) buffers.give(bufferOf(1000));
  std::size_t kept = 0;
  while (buffers.take(10).capacity() >= 1000) ++kept;
  EXPECT_EQ(kept, FrameBuffers::kMaxSmall);
  buffers.give(bufferOf(1000));
  buffers.give(bufferOf(1024 * 1024));
  buffers.release();
  EXPECT_TRUE(buffers.empty());
}

}  // namespace
}  // namespace vortlin
