// Encoding and decoding of a "response" frame carrying a 10 MiB body, next to
// a plain memcpy of the same bytes, and decoding of "request" frames with an
// upload. Throughput is counted in body bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "base/base64.h"
#include "link/frame.h"
#include "link/stream.h"
#include "support/memory_streams.h"

namespace vortlin {
namespace {

constexpr std::size_t kBody = 10 * 1024 * 1024;

const std::string& body() {
  static const std::string b = [] {
    std::string s(kBody, '\0');
    std::mt19937 rng(42);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  }();
  return b;
}

message replyHead() {
  message m;
  m.Type = "response";
  m.RequestID = "0f3c2a9e-1234";
  m.StatusCode = 200;
  m.Headers["Content-Type"] = {"application/octet-stream"};
  m.Headers["Date"] = {"Wed, 16 Dec 2026 21:00:00 GMT"};
  m.Headers["Etag"] = {"\"abc<def>\""};
  return m;
}

class NullSink : public ByteSink {
 public:
  Result<> writeAll(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    return {};
  }
};

void BM_Memcpy(benchmark::State& state) {
  const std::string& src = body();
  std::string dst(kBody, '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kBody);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// What the forwarding loop does with a 10 MiB answer: each 16 KiB piece, as
// libcurl hands it over, in Base64 straight into the frame buffer, then the
// whole frame written.
void BM_EncodeResponseFrame(benchmark::State& state) {
  const message head = replyHead();
  const std::string_view raw = body();
  constexpr std::size_t kPiece = 16 * 1024;
  NullSink sink;
  for (auto _ : state) {
    std::string frame;
    frame.reserve(base64::encodedLength(raw.size()) + 1024);
    beginFrame(frame);
    appendMessageJSONUpToBody(frame, head);
    base64::StreamEncoder encoder;
    for (std::size_t at = 0; at < raw.size(); at += kPiece) encoder.append(frame, raw.substr(at, kPiece));
    encoder.finish(frame);
    appendMessageJSONAfterBody(frame, head);
    if (!endFrame(frame) || !sink.writeAll(frame)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_EncodeResponseFrame)->Unit(benchmark::kMillisecond);

// What the gateway side does: read the frame, parse its JSON, decode the Base64.
void BM_DecodeResponseFrame(benchmark::State& state) {
  std::string wire;
  {
    std::string json;
    message reply = replyHead();
    reply.Body = base64::encode(body());
    appendMessageJSON(json, reply);
    const auto n = static_cast<std::uint32_t>(json.size());
    wire = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           json;
  }
  for (auto _ : state) {
    testing::MemorySource source(wire);
    BufferedReader reader(source);
    auto m = readFrame(reader);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    auto decoded = base64::decode(m->Body);
    if (!decoded || decoded->size() != kBody) {
      state.SkipWithError("body did not round-trip");
      break;
    }
    benchmark::DoNotOptimize(decoded->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_DecodeResponseFrame)->Unit(benchmark::kMillisecond);

// What the agent does with an upload: a "request" frame whose body is
// `state.range(0)` bytes, read in the pieces a socket read gives (64 KiB).
// A fixed count of iterations, so that a run under callgrind counts
// instructions per frame.
void BM_DecodeRequestFrame(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::string wire;
  {
    message request;
    request.Type = "request";
    request.RequestID = "0f3c2a9e-1234";
    request.Method = "POST";
    request.Path = "/upload?name=a";
    request.Headers["Content-Type"] = {"application/octet-stream"};
    request.Body = base64::encode(body().substr(0, size));
    std::string json;
    appendMessageJSON(json, request);
    const auto n = static_cast<std::uint32_t>(json.size());
    wire = std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)} +
           json;
  }
  for (auto _ : state) {
    testing::MemorySource source(wire, 64 * 1024);
    BufferedReader reader(source);
    auto m = readFrame(reader);
    if (!m || m->Body.size() != base64::encodedLength(size)) {
      state.SkipWithError("the frame did not decode");
      break;
    }
    benchmark::DoNotOptimize(m->Body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DecodeRequestFrame)->Arg(1024)->Arg(64 * 1024)->Iterations(2000);

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    base64::appendEncoded(out, body());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = base64::encode(body());
  for (auto _ : state) {
    auto out = base64::decode(text);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vortlin
