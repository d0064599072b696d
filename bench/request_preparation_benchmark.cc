// Preparing one relayed request with many header values, as the forwarding
// loop does before the transfer starts: the frame decoded, the local request
// built and checked, and the libcurl handle set up with its header list.
// Time must grow in step with the number of values (see the BigO line).
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <string>

#include "link/forward.h"
#include "link/frame.h"
#include "target/local_transfer.h"

namespace vortlin {
namespace {

// A "request" frame body with `count` header values, all under one name,
// or each under a name of its own. Values are short, so that 100,000 of
// them stay within what one request may carry (kMaxHeaderBytes).
std::string requestFrame(std::int64_t count, bool distinctNames) {
  message m;
  m.Type = "request";
  m.RequestID = "r-1";
  m.Method = "GET";
  m.Path = "/";
  for (std::int64_t i = 0; i < count; ++i) {
    if (distinctNames) {
      m.Headers["H" + std::to_string(i)].push_back("v");
    } else {
      m.Headers["X"].push_back(std::to_string(i % 10));
    }
  }
  return encodeMessage(m);
}

// Decoding the frame, building the local request and setting up the handle.
void prepareFromFrame(benchmark::State& state, bool distinctNames) {
  ensureCurlInitialized();
  const std::string frame = requestFrame(state.range(0), distinctNames);
  const LocalTarget target = LocalTarget::parse("http://127.0.0.1:8080/app");
  CURL* h = curl_easy_init();
  OriginCache origins;  // as a forwarding loop keeps it
  for (auto _ : state) {
    auto m = decodeMessage(frame);
    if (!m) {
      state.SkipWithError(m.error().message().c_str());
      break;
    }
    auto request = buildLocalRequest(target, *m);
    if (!request) {
      state.SkipWithError(request.error().message().c_str());
      break;
    }
    LocalTransfer transfer;
    if (auto r = transfer.prepare(h, *request, std::chrono::seconds(55), &origins); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    (void)transfer.finish(h, CURLE_OK);  // frees the header list
    curl_easy_reset(h);
  }
  curl_easy_cleanup(h);
  state.SetComplexityN(state.range(0));
  state.counters["frame_bytes"] = static_cast<double>(frame.size());
}

void BM_PrepareRequestValuesOfOneName(benchmark::State& state) { prepareFromFrame(state, false); }
void BM_PrepareRequestDistinctNames(benchmark::State& state) { prepareFromFrame(state, true); }

// The handle's set-up alone, which took time in the square of the count, up
// to counts beyond what a request may carry.
void BM_PrepareTransferOnly(benchmark::State& state) {
  ensureCurlInitialized();
  LocalRequest request;
  request.method = "GET";
  request.url = "http://127.0.0.1:8080/app";
  auto& values = request.headers["X"];
  for (std::int64_t i = 0; i < state.range(0); ++i) values.push_back(std::to_string(i % 10));
  CURL* h = curl_easy_init();
  OriginCache origins;
  for (auto _ : state) {
    LocalTransfer transfer;
    if (auto r = transfer.prepare(h, request, std::chrono::seconds(55), &origins); !r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    (void)transfer.finish(h, CURLE_OK);
    curl_easy_reset(h);
  }
  curl_easy_cleanup(h);
  state.SetComplexityN(state.range(0));
}

BENCHMARK(BM_PrepareRequestValuesOfOneName)
    ->RangeMultiplier(4)
    ->Range(1'000, 64'000)
    ->Arg(100'000)
    ->Arg(160'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PrepareRequestDistinctNames)
    ->RangeMultiplier(2)
    ->Range(1'000, 32'000)
    ->Arg(40'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PrepareTransferOnly)
    ->RangeMultiplier(4)
    ->Range(1'000, 1'024'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace vortlin
