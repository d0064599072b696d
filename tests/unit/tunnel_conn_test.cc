/*
 * Starts several threads that each send a run of messages through one shared tunnelConn, then
 * parses the bytes collected in a memory sink back into frames. Each body repeats one letter
 * derived from its writer, so mixed bytes show up as a wrong body and lost frames as a wrong
 * count. The sink is read only after every thread has been joined.
 */
#include "link/tunnel_conn.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/frame.h"
#include "support/memory_streams.h"

namespace vortlin {
namespace {

using testing::MemorySource;

// Writes from many threads at once must leave whole frames on the stream.
TEST(TunnelConn, ConcurrentWritersNeverInterleave) {
  class SlowSink : public Conn {
   public:
    Result<std::size_t> readSome(char*, std::size_t) override { return std::size_t{0}; }
    Result<> writeAll(std::string_view bytes) override {
      // Copy in small steps with yields so that an unlocked writer would interleave.
      for (std::size_t i = 0; i < bytes.size(); i += 4096) {
        // The lock covers one step of at most 4096 bytes, not the whole call. The string stays
        // intact, but keeping a frame in one piece is left to tunnelConn.
        std::lock_guard lock(mu_);
        data_.append(bytes.substr(i, 4096));
        std::this_thread::yield();
      }
      return {};
    }
    void close() noexcept override {}
    std::string data() {
      std::lock_guard lock(mu_);
      return data_;
    }

   private:
    std::mutex mu_;
    std::string data_;
  };
  auto sink = std::make_shared<SlowSink>();
  tunnelConn tc(sink);
  constexpr int kWriters = 4, kFramesEach = 5;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&tc, w] {
      for (int i = 0; i < kFramesEach; ++i) {
        message m;
        m.Type = "response";
        m.RequestID = std::to_string(w) + "-" + std::to_string(i);
        m.Body = std::string(200000, static_cast<char>('A' + w));
        // A failed ASSERT returns from this lambda only: that writer stops and the frame count
        // below falls short.
        ASSERT_TRUE(tc.write(m).has_value());
      }
    });
  }
  for (auto& t : writers) t.join();

  MemorySource source(sink->data());
  BufferedReader reader(source);
  int frames = 0;
  for (;;) {
    auto m = readFrame(reader);
    if (!m) {
      EXPECT_EQ(m.error().message(), "EOF");
      break;
    }
    ++frames;
    // RequestID "2-4" gives '2' - '0' = 2 and so 'C'. This holds only while writer numbers have
    // one digit.
    const char letter = static_cast<char>('A' + (m->RequestID[0] - '0'));
    EXPECT_EQ(m->Body, std::string(200000, letter));
  }
  EXPECT_EQ(frames, kWriters * kFramesEach);
}

}  // namespace
}  // namespace vortlin
