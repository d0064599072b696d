// Frame reading and message decoding from arbitrary gateway bytes. The first
// input byte sets how many bytes each read of the stream returns, so short
// reads inside the length field and the body are explored too. Every message
// that decodes must survive an encode/decode round trip and a frame round trip.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "link/frame.h"
#include "link/stream.h"
#include "support/memory_streams.h"

namespace {

using vortlin::testing::MemorySink;
using vortlin::testing::MemorySource;

void checkRoundTrip(vortlin::message m) {
  // Not on the wire: what the reader kept of texts that invalid UTF-8 made
  // too long goes out and comes back as an ordinary message.
  m.TextsTooLarge = false;
  const std::string json = vortlin::encodeMessage(m);
  auto again = vortlin::decodeMessage(json);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == m);

  MemorySink sink;
  FUZZ_CHECK(vortlin::writeFrame(sink, m).has_value());
  MemorySource source(sink.data(), 7);
  vortlin::BufferedReader reader(source, 16);
  auto framed = vortlin::readFrame(reader);
  FUZZ_CHECK(framed.has_value());
  FUZZ_CHECK(*framed == m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  // A first length far beyond the input only makes the reader zero-fill up
  // to 16 MiB before "unexpected EOF"; bring such lengths near the input's
  // size so that the time goes to decoding. 0 and lengths over the limit
  // stay as they are.
  std::string stream(bytes);
  if (stream.size() >= 4) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = n << 8 | static_cast<unsigned char>(stream[i]);
    if (n != 0 && n <= vortlin::kMaxFrameSize && n > stream.size() + 16) {
      n = static_cast<std::uint32_t>(1 + n % (stream.size() + 16));
      for (int i = 3; i >= 0; --i, n >>= 8) stream[i] = static_cast<char>(n & 0xff);
    }
  }

  // The same bytes as one frame body.
  if (auto m = vortlin::decodeMessage(bytes)) checkRoundTrip(*m);

  // The same bytes as a stream of frames, read until the first error.
  MemorySource source(stream, chunk);
  vortlin::BufferedReader reader(source, 32);
  for (int frames = 0; frames < 64; ++frames) {
    auto m = vortlin::readFrame(reader);
    if (!m) {
      FUZZ_CHECK(!m.error().message().empty());
      break;
    }
    checkRoundTrip(*m);
  }
  return 0;
}
