// Threads that prepared local transfers end without harming the heap. Every
// forwarding loop, probe sweep and admin request runs on a thread that ends
// one day; under MinGW's emulated thread-local storage, state kept per thread
// with a destructor was destroyed after its memory had been freed, and the
// heap broke a little at each thread's end (the service then crashed in its
// stop, with the state left at "stop pending").
#include <malloc.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "target/local_transfer.h"

namespace vortlin {
namespace {

// What a thread of the agent does with transfers before it ends: requests
// to one origin, as a forwarding loop makes them (nothing is sent).
void prepareRequestsToOneOrigin(int thread) {
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  OriginCache origins;
  for (int i = 0; i < 3; ++i) {
    LocalRequest request;
    request.url = "http://127.0.0.1:9/t" + std::to_string(thread) + "/r" + std::to_string(i);
    LocalTransfer transfer;
    EXPECT_TRUE(transfer.prepare(h, request, std::chrono::seconds(1), &origins));
    curl_easy_reset(h);
  }
  curl_easy_cleanup(h);
}

TEST(TransferThreads, EndWithoutHarmingTheHeap) {
  ensureCurlInitialized();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(prepareRequestsToOneOrigin, round * 8 + t);
    for (std::thread& t : threads) t.join();
    // The C runtime's heap, walked block by block.
    ASSERT_EQ(_heapchk(), _HEAPOK) << "after round " << round;
  }
}

}  // namespace
}  // namespace vortlin
