// Cost of the generated Unicode case tables: one lookup per code point, and
// the whole-key comparison the JSON reader makes for every unmatched key.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/utf8.h"

namespace {

// Every code point of the Basic Multilingual Plane and the first
// supplementary one, so the searches land in every part of the tables.
std::vector<char32_t> sampleCodePoints() {
  std::vector<char32_t> out;
  for (char32_t r = 0x80; r < 0x20000; r += 7) out.push_back(r);
  return out;
}

void BM_ToLowerNonASCII(benchmark::State& state) {
  const std::vector<char32_t> sample = sampleCodePoints();
  for (auto _ : state) {
    char32_t sum = 0;
    for (char32_t r : sample) sum += vortlin::utf8::toLower(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_ToLowerNonASCII);

void BM_FoldNonASCII(benchmark::State& state) {
  const std::vector<char32_t> sample = sampleCodePoints();
  for (auto _ : state) {
    char32_t sum = 0;
    for (char32_t r : sample) sum += vortlin::utf8::fold(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_FoldNonASCII);

// An ASCII key against a differently cased spelling, and a Greek/Cyrillic one.
void BM_EqualFoldKey(benchmark::State& state) {
  const std::string a = state.range(0) == 0 ? "local_host" : "\xCE\xA3\xCE\x9F\xCE\xA6\xD0\x96\xD0\x81";
  const std::string b = state.range(0) == 0 ? "LOCAL_HOST" : "\xCF\x83\xCE\xBF\xCF\x86\xD0\xB6\xD1\x91";
  for (auto _ : state) benchmark::DoNotOptimize(vortlin::json::equalFold(a, b));
}
BENCHMARK(BM_EqualFoldKey)->Arg(0)->Arg(1);

}  // namespace
