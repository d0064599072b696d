#include "link/frame_reader.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "link/frame.h"
#include "support/memory_streams.h"

namespace vortlin {
namespace {

using testing::MemorySource;

std::string frameOf(std::string_view json) {
  std::string out;
  beginFrame(out);
  out.append(json);
  EXPECT_TRUE(endFrame(out).has_value());
  return out;
}

// Frames of every kind a reader meets: bodies shorter than the decoder's
// first piece, one that starts with a byte order mark (which the decoder
// must see whole), escapes, a body of many reads, an error inside one frame.
std::string sampleStream() {
  std::string big = R"({"type":"request","request_id":"big","body":")";
  big.append(200'000, 'A');
  big.append(R"("})");
  return frameOf("{}") + frameOf(R"({"type":"request","request_id":"a\u0041","path":"/\u00e9"})") + frameOf("null") +
         frameOf("\xEF\xBB\xBF{\"type\":\"marked\"}") + frameOf(big) + frameOf(R"({"type":5})") +
         frameOf(R"({"type":"ping"})");
}

// What readFrame makes of `bytes`, frame after frame, up to its first end or
// failure (as text).
std::vector<std::string> readWhole(const std::string& bytes) {
  MemorySource source(bytes, 1000);
  BufferedReader reader(source);
  std::vector<std::string> out;
  for (;;) {
    auto m = readFrame(reader);
    if (!m) {
      out.push_back("error: " + m.error().message());
      if (m.error().message().find("EOF") != std::string::npos ||
          m.error().message().starts_with("invalid frame size")) {
        return out;
      }
      continue;  // a frame that failed to decode is still whole: go on
    }
    out.push_back(encodeMessage(*m));
  }
}

// The same through the incremental reader, fed in pieces cut at `cuts`.
std::vector<std::string> readInPieces(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  FrameReader frames;
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : bytes.size();
    std::string_view piece = std::string_view(bytes).substr(from, to - from);
    from = to;
    while (!piece.empty()) {
      const std::size_t taken = frames.feed(piece);
      piece.remove_prefix(taken);
      if (!frames.ready()) {
        EXPECT_TRUE(piece.empty()) << "a reader that is not done took only part of a piece";
        break;
      }
      auto m = frames.take();
      out.push_back(m ? encodeMessage(*m) : "error: " + m.error().message());
      if (!m && m.error().message().starts_with("invalid frame size")) return out;
    }
  }
  out.push_back("error: " + frames.endOfStream().message());
  return out;
}

std::vector<std::size_t> everyCut(std::size_t size, std::size_t step) {
  std::vector<std::size_t> cuts;
  for (std::size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

TEST(IncrementalFrames, PiecesCutAnywhereGiveWhatReadFrameGives) {
  const std::string stream = sampleStream();
  const std::vector<std::string> want = readWhole(stream);
  ASSERT_EQ(want.size(), 8u);
  EXPECT_EQ(want[0], R"({"type":""})");
  EXPECT_NE(want[1].find(R"("request_id":"aA")"), std::string::npos) << want[1];
  EXPECT_EQ(want[2], R"({"type":""})");
  EXPECT_NE(want[4].find(std::string(200'000, 'A')), std::string::npos);
  EXPECT_TRUE(want[5].starts_with("error: ")) << want[5];
  EXPECT_EQ(want[6], R"({"type":"ping"})");
  EXPECT_EQ(want[7], "error: EOF");
  for (const std::size_t step : {1, 2, 3, 4, 5, 7, 4096, 65536}) {
    EXPECT_EQ(readInPieces(stream, everyCut(stream.size(), step)), want) << "pieces of " << step;
  }
  EXPECT_EQ(readInPieces(stream, {}), want) << "one piece";
  std::mt19937 random(20);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;;) {
      at += 1 + random() % 300;
      if (at >= stream.size()) break;
      cuts.push_back(at);
      if (random() % 50 == 0) at += 50'000;  // some large pieces too
    }
    EXPECT_EQ(readInPieces(stream, cuts), want) << "round " << round;
  }
}

// A stream that ends anywhere is reported as readFrame reports it: "EOF"
// between frames or right after a length field, else "unexpected EOF".
TEST(IncrementalFrames, AnEndAnywhereReadsAsReadFrameReadsIt) {
  const std::string stream = frameOf("{}") + frameOf(R"({"type":"request","path":"/x"})");
  for (std::size_t end = 0; end <= stream.size(); ++end) {
    const std::string cut = stream.substr(0, end);
    EXPECT_EQ(readInPieces(cut, everyCut(cut.size(), 1)), readWhole(cut)) << "ending after " << end;
  }
}

TEST(IncrementalFrames, AnInvalidSizeIsReportedAtOnceAndNothingAfterItIsTaken) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {std::string(4, '\0'), "invalid frame size: 0"},
      {std::string("\x01\x00\x00\x01", 4), "invalid frame size: 16777217"},
      {std::string("\xff\xff\xff\xff", 4), "invalid frame size: 4294967295"},
  };
  for (const Case& c : cases) {
    FrameReader frames;
    EXPECT_EQ(frames.wanted(), 4u);
    EXPECT_EQ(frames.feed(c.header + "{}"), 4u) << c.want;
    ASSERT_TRUE(frames.ready());
    EXPECT_EQ(frames.feed("more"), 0u);
    auto m = frames.take();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.want);
  }
}

TEST(IncrementalFrames, WantedCountsDownTheLengthFieldThenTheBody) {
  const std::string frame = frameOf(R"({"type":"ping"})");
  FrameReader frames;
  EXPECT_EQ(frames.feed(frame.substr(0, 3)), 3u);
  EXPECT_EQ(frames.wanted(), 1u);
  EXPECT_EQ(frames.feed(frame.substr(3, 6)), 6u);
  EXPECT_EQ(frames.wanted(), frame.size() - 9);
  EXPECT_EQ(frames.feed(frame.substr(9) + "next"), frame.size() - 9);
  ASSERT_TRUE(frames.ready());
  EXPECT_EQ(frames.wanted(), 0u);
  auto m = frames.take();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "ping");
  EXPECT_EQ(frames.wanted(), 4u);
}

}  // namespace
}  // namespace vortlin
