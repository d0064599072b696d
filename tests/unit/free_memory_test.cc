#include "sys/free_memory.h"

#include <gtest/gtest.h>

#include <cstdio>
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
// The allocator's statistics count every arena of the process, so the check
// runs in a process of its own (the "threadsafe" death-test style starts the
// test binary afresh): memory that earlier tests freed, or that their threads
// still free, would otherwise serve the block or move the figures.
void checkFreedBlocksAreKeptUpToTheKeptSize() {
  constexpr std::size_t kKeptBlock = 2 * 1024 * 1024;
  sys::keepFreedMemoryForReuse(kKeptBlock, 4 * kKeptBlock);
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  bool allHeld = true;
  for (const Case c : {Case{kKeptBlock / 2, true}, Case{2 * kKeptBlock, false}}) {
    std::size_t freeBefore = 0, freeAfter = 0, mappedBefore = 0, mappedWhileHeld = 0;
    std::thread([&] {
      freeBefore = mallinfo2().fordblks;
      mappedBefore = mallinfo2().hblkhd;
      void* block = std::malloc(c.bytes);
      if (block == nullptr) std::abort();
      std::memset(block, 1, c.bytes);
      mappedWhileHeld = mallinfo2().hblkhd;
      std::free(block);
      freeAfter = mallinfo2().fordblks;
    }).join();
    const bool held = c.kept ? freeAfter >= freeBefore + c.bytes && mappedWhileHeld < mappedBefore + c.bytes
                             : mappedWhileHeld >= mappedBefore + c.bytes && freeAfter < freeBefore + c.bytes;
    if (!held) {
      std::fprintf(stderr, "block of %zu bytes: free %zu -> %zu, mapped %zu -> %zu while held\n", c.bytes, freeBefore,
                   freeAfter, mappedBefore, mappedWhileHeld);
      allHeld = false;
    }
  }
  std::exit(allHeld ? 0 : 1);
}

// Once the setting is made, a block below the kept size freed on a thread
// stays with the allocator for the next one, instead of being handed back
// (glibc's default above 128 KiB); a larger block is mapped on its own and
// handed back whole when freed, so it never splits the heap.
TEST(FreeMemory, KeepsFreedBlocksForReuseUpToTheKeptSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's: its settings and statistics do not apply";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkFreedBlocksAreKeptUpToTheKeptSize(), testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace vortlin
