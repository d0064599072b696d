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
// Once the setting is made, a block below the kept size freed on a thread
// stays with the allocator for the next one, instead of being handed back
// (glibc's default above 128 KiB); a larger block is mapped on its own and
// handed back whole when freed, so it never splits the heap.
TEST(FreeMemory, KeepsFreedBlocksForReuseUpToTheKeptSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's: its settings and statistics do not apply";
#endif
  constexpr std::size_t kKeptBlock = 2 * 1024 * 1024;
  sys::keepFreedMemoryForReuse(kKeptBlock, 4 * kKeptBlock);
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  for (const Case c : {Case{kKeptBlock / 2, true}, Case{2 * kKeptBlock, false}}) {
    SCOPED_TRACE(c.bytes);
    std::size_t freeBefore = 0, freeAfter = 0, mappedBefore = 0, mappedWhileHeld = 0;
    std::thread([&] {
      freeBefore = mallinfo2().fordblks;
      mappedBefore = mallinfo2().hblkhd;
      void* block = std::malloc(c.bytes);
      ASSERT_NE(block, nullptr);
      std::memset(block, 1, c.bytes);
      mappedWhileHeld = mallinfo2().hblkhd;
      std::free(block);
      freeAfter = mallinfo2().fordblks;
    }).join();
    if (c.kept) {
      EXPECT_GE(freeAfter, freeBefore + c.bytes);
      EXPECT_LT(mappedWhileHeld, mappedBefore + c.bytes);
    } else {
      EXPECT_GE(mappedWhileHeld, mappedBefore + c.bytes);
      EXPECT_LT(freeAfter, freeBefore + c.bytes);
    }
  }
}
#endif

}  // namespace
}  // namespace vortlin
