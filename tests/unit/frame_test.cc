/*
 * Checks the framing layer from both sides: messages go out as a four-byte big-endian length
 * followed by a JSON body, and come back through a buffered reader. The writer tests compare a
 * memory sink's bytes with frames built by hand here, so they don't depend on the writer to judge
 * itself. The reader tests feed such hand-built frames, whole, cut short or with bad lengths,
 * through a memory source and compare the decoded message or the exact error text. Both sides are
 * held to the same size limit.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include "link/tunnel_conn.h"
#include "support/memory_streams.h"

namespace vortlin {
namespace {

using testing::MemorySink;
using testing::MemorySource;

// Braced initialization rejects narrowing, so each shifted value needs its cast, which keeps just
// the low eight bits: 300 becomes 00 00 01 2c, since 300 = 1 * 256 + 44.
std::string lengthField(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string frameOf(std::string_view body) {
  return lengthField(static_cast<std::uint32_t>(body.size())) + std::string(body);
}

// A JSON body of exactly `size` bytes: {"type":"x","path":"aaa..."}.
std::string bodyOfSize(std::size_t size) {
  // The fixed parts take 20 + 2 bytes, so `size` must be at least 22; a smaller value would wrap
  // the unsigned subtraction.
  const std::string head = R"({"type":"x","path":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'a') + tail;
}

TEST(FrameWriter, PrefixesTheBodyWithItsBigEndianLengthInTwoWrites) {
  MemorySink sink;
  message m;
  m.Type = "register";
  ASSERT_TRUE(writeFrame(sink, m).has_value());
  const std::string body = R"({"type":"register"})";
  EXPECT_EQ(sink.data(), frameOf(body));
  EXPECT_EQ(sink.writes(), 2);
  // Pins the helper itself against literal bytes. The explicit 4 is needed because the literal
  // starts with NUL bytes.
  EXPECT_EQ(lengthField(300), std::string("\x00\x00\x01\x2c", 4));
}

TEST(FrameWriter, AcceptsExactlyTheLimitAndRefusesOneByteMore) {
  MemorySink sink;
  ASSERT_TRUE(writeEncodedFrame(sink, bodyOfSize(kMaxFrameSize)).has_value());
  EXPECT_EQ(sink.data().size(), kMaxFrameSize + 4);

  // Zero writes show that the size is checked before the length goes out; a length without its
  // body would leave the peer waiting for bytes that never come.
  MemorySink refused;
  auto r = writeEncodedFrame(refused, bodyOfSize(kMaxFrameSize + 1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "frame too large");
  EXPECT_EQ(refused.writes(), 0);

  message big;
  big.Type = "response";
  // The body text alone fills the limit, so the JSON around it pushes the encoded message over.
  big.Body = std::string(kMaxFrameSize, 'A');
  auto viaMessage = writeFrame(refused, big);
  ASSERT_FALSE(viaMessage.has_value());
  EXPECT_EQ(viaMessage.error().message(), "frame too large");
  EXPECT_EQ(refused.writes(), 0);
}

// Frames assembled in one buffer carry the same bytes as written frames,
// up to the same limit, and leave together in one write.
TEST(FrameWriter, WholeFramesMatchWrittenFramesAndKeepTheLimit) {
  // Stale contents must not end up in front of the length field.
  std::string frame = "old";
  beginFrame(frame);
  frame.append(R"({"type":"register"})");
  ASSERT_TRUE(endFrame(frame).has_value());
  EXPECT_EQ(frame, frameOf(R"({"type":"register"})"));

  std::string limit;
  beginFrame(limit);
  limit.append(bodyOfSize(kMaxFrameSize));
  EXPECT_TRUE(endFrame(limit).has_value());
  std::string over;
  beginFrame(over);
  over.append(bodyOfSize(kMaxFrameSize + 1));
  auto r = endFrame(over);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "frame too large");
  // A frame with no body would carry length 0, which the reader refuses, so ending it has to fail
  // too.
  std::string empty;
  beginFrame(empty);
  EXPECT_FALSE(endFrame(empty).has_value());

  class SinkConn : public Conn {
   public:
    Result<std::size_t> readSome(char*, std::size_t) override { return std::size_t{0}; }
    Result<> writeAll(std::string_view bytes) override { return sink.writeAll(bytes); }
    void close() noexcept override {}
    MemorySink sink;
  };
  auto conn = std::make_shared<SinkConn>();
  tunnelConn tc(conn);
  const std::string second = frameOf(R"({"type":"b"})");
  const std::string_view frames[] = {frame, second};
  ASSERT_TRUE(tc.writeFrames(frames).has_value());
  EXPECT_EQ(conn->sink.data(), frame + second);
}

TEST(FrameWriter, AFailedLengthWriteLeavesTheBodyUnwritten) {
  MemorySink sink;
  sink.failOnWrite(1);
  message m;
  m.Type = "x";
  auto r = writeFrame(sink, m);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "broken pipe");
  // The failed attempt counts as a write, so 1 means that the body was never tried.
  EXPECT_EQ(sink.writes(), 1);
  EXPECT_EQ(sink.data(), "");
}

TEST(FrameReader, ReadsFramesBackToBackThroughSmallReads) {
  message a, b;
  a.Type = "request";
  a.RequestID = "1";
  a.Headers["X"] = {"1", "2"};
  b.Type = "request";
  b.RequestID = "2";
  b.Body = std::string(10000, 'Q');
  // One-byte reads split even the length field, while reads of 1 MiB can bring in both frames at
  // once. The second frame then has to survive in the same BufferedReader until the next call.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
    MemorySource source(frameOf(encodeMessage(a)) + frameOf(encodeMessage(b)), chunk);
    BufferedReader reader(source);
    auto first = readFrame(reader);
    auto second = readFrame(reader);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value()) << second.error().message();
    EXPECT_EQ(*first, a);
    EXPECT_EQ(*second, b);
    auto end = readFrame(reader);
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().message(), "EOF");
  }
}

TEST(FrameReader, ReadsABodyOfExactlyTheLimit) {
  MemorySource source(frameOf(bodyOfSize(kMaxFrameSize)), 65536);
  BufferedReader reader(source);
  auto m = readFrame(reader);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  // 22 is the JSON around the path in bodyOfSize.
  EXPECT_EQ(m->Path.size(), kMaxFrameSize - 22);
}

TEST(FrameReader, ReportsEndsAndBadSizesWithTheirTexts) {
  const std::string body = R"({"type":"x"})";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty stream", "", "EOF"},
      {"two bytes of a length", std::string("\x00\x00", 2), "unexpected EOF"},
      {"three bytes of a length", std::string("\x00\x00\x00", 3), "unexpected EOF"},
      {"complete length, no body", lengthField(12), "EOF"},
      {"body cut short", lengthField(12) + body.substr(0, 5), "unexpected EOF"},
      {"zero length", lengthField(0) + body, "invalid frame size: 0"},
      {"one over the limit", lengthField(kMaxFrameSize + 1), "invalid frame size: 16777217"},
      {"largest unsigned length", lengthField(0xffffffffu), "invalid frame size: 4294967295"},
  };
  for (const auto& c : cases) {
    MemorySource source(c.bytes);
    BufferedReader reader(source);
    auto m = readFrame(reader);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message(), c.error) << c.name;
  }
}

TEST(FrameReader, ReadsNothingAfterAnInvalidSize) {
  // Reads of four bytes deliver the length field alone, so any further read would show up in
  // consumed().
  MemorySource source(lengthField(0) + std::string(100, 'x'), 4);
  BufferedReader reader(source);
  ASSERT_FALSE(readFrame(reader).has_value());
  EXPECT_EQ(source.consumed(), 4u);
}

TEST(FrameReader, PassesOtherReadErrorsOnUnchanged) {
  // The stream breaks off after two length bytes, where a plain end would give "unexpected EOF";
  // other errors must keep their own text.
  MemorySource source(std::string("\x00\x00", 2), 1 << 20, "read tcp: connection reset by peer");
  BufferedReader reader(source);
  auto m = readFrame(reader);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "read tcp: connection reset by peer");
}

TEST(FrameReader, FailsTheFrameOnBadJSON) {
  // Each frame is complete, so the failure comes from decoding: a bare number, two objects in one
  // body, a header value that isn't a list, and an unclosed object.
  for (std::string body : {"5", R"({"type":"a"}{"type":"b"})", R"({"headers":{"X":"single"}})", "{"}) {
    MemorySource source(frameOf(body));
    BufferedReader reader(source);
    EXPECT_FALSE(readFrame(reader).has_value()) << body;
  }
}

}  // namespace
}  // namespace vortlin
