// The float16 row arg-max (the depth axis of Argmax and the best class of the
// fast NMS) beside memcpy of the halves it reads and a plain loop taking the
// largest 16-bit code of each row: read the ratios of the rates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ops/common/fp16_argmax_row.h"

namespace {

std::vector<uint16_t> halves(size_t n) {
  std::mt19937 rng(1);
  std::vector<uint16_t> v(n);
  for (auto& h : v) h = uint16_t(0x3000 + rng() % 0x0C00) | uint16_t((rng() & 1) << 15);
  return v;
}

constexpr int32_t kRows = 2048;

void BM_ArgmaxRows(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = halves(size_t(kRows) * n);
  std::vector<int32_t> out(kRows);
  for (auto _ : s) {
    argminmax_fp16_row(out.data(), in.data(), 1, 1, kRows, n);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * n * 2);
}

void BM_Memcpy(benchmark::State& s) {
  const size_t bytes = size_t(kRows) * s.range(0) * 2;
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(bytes));
}

// The anchor loop: the largest code of each row, no positions.
void BM_PlainRowMax(benchmark::State& s) {
  const int32_t n = int32_t(s.range(0));
  const auto in = halves(size_t(kRows) * n);
  std::vector<int32_t> out(kRows);
  for (auto _ : s) {
    for (int32_t r = 0; r < kRows; ++r) {
      int16_t m = INT16_MIN;
      uint16_t const* p = in.data() + size_t(r) * n;
      for (int32_t i = 0; i < n; ++i) m = std::max<int16_t>(m, int16_t(p[i]));
      out[r] = m;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kRows * n * 2);
}

}  // namespace

BENCHMARK(BM_ArgmaxRows)->Arg(91)->Arg(1000);
BENCHMARK(BM_Memcpy)->Arg(91)->Arg(1000);
BENCHMARK(BM_PlainRowMax)->Arg(91)->Arg(1000);
BENCHMARK_MAIN();
