#include "sys/free_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace vortlin {
namespace {

#ifdef __GLIBC__
// A block of a few MiB freed on a thread stays with the allocator for the
// next one, instead of being unmapped (glibc's default above 128 KiB), once
// the setting is made.
TEST(FreeMemory, KeepsFreedLargeBlocksForReuse) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's: its settings and statistics do not apply";
#endif
  sys::keepFreedMemoryForReuse();
  constexpr std::size_t kBlock = 4 * 1024 * 1024;
  std::size_t freeBefore = 0, freeAfter = 0;
  std::thread([&] {
    freeBefore = mallinfo2().fordblks;
    void* block = std::malloc(kBlock);
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    std::free(block);
    freeAfter = mallinfo2().fordblks;
  }).join();
  EXPECT_GE(freeAfter, freeBefore + kBlock);
}
#endif

}  // namespace
}  // namespace vortlin
