// Threads that used OpenSSL leave nothing behind when they end. The static
// OpenSSL of the Windows build frees a thread's state only when told; each
// connection run and forwarding loop is a thread, one more per reconnect.
#include <malloc.h>

#include <cstddef>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

namespace {

// Bytes in use on the C runtime's heap, walked block by block.
std::size_t heapBytesInUse() {
  _HEAPINFO entry{};
  std::size_t used = 0;
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) used += entry._size;
  }
  return used;
}

// What a thread of the agent leaves in OpenSSL: random bytes drawn (TLS
// handshakes) and an error raised and read (a failed one).
void useOpenSSL() {
  unsigned char bytes[16];
  ASSERT_EQ(RAND_bytes(bytes, sizeof bytes), 1);
  ERR_raise(ERR_LIB_SSL, ERR_R_INTERNAL_ERROR);
  ERR_clear_error();
}

TEST(OpenSSLThreadState, IsFreedWhenTheThreadEnds) {
  std::thread(useOpenSSL).join();  // OpenSSL's process-wide set-up, kept
  const std::size_t before = heapBytesInUse();
  constexpr int kThreads = 500;
  for (int i = 0; i < kThreads; ++i) std::thread(useOpenSSL).join();
  const auto grown = static_cast<long long>(heapBytesInUse()) - static_cast<long long>(before);
  // Each such thread left about 3 KiB behind.
  EXPECT_LT(grown, 64 * 1024) << "bytes left by " << kThreads << " threads";
}

}  // namespace
