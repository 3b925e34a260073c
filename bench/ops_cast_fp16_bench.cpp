// The float32-to-float16 and float16-to-float32 vector casts beside memcpy of
// the bytes they read and a plain loop taking the top half of each word:
// read the ratios of the rates.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "ops/quant/cast_fp16_flat.h"

namespace {

constexpr size_t kN = 1 << 16;

std::vector<uint32_t> singles() {
  std::mt19937 rng(1);
  std::vector<uint32_t> v(kN);
  for (auto& x : v) x = (rng() & 0x87FFFFFF) | 0x38000000;  // normal halves mostly, some out of range
  return v;
}

void BM_F32ToF16(benchmark::State& s) {
  const auto in = singles();
  std::vector<uint16_t> out(kN);
  for (auto _ : s) {
    trisk::fp16_cast::f32_to_f16_vec(out.data(), in.data(), kN);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

void BM_F16ToF32(benchmark::State& s) {
  std::vector<uint16_t> in(kN);
  std::mt19937 rng(2);
  for (auto& h : in) h = uint16_t(rng());
  std::vector<uint32_t> out(kN);
  for (auto _ : s) {
    trisk::fp16_cast::f16_to_f32_vec(out.data(), in.data(), kN);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

void BM_Memcpy(benchmark::State& s) {
  std::vector<uint8_t> a(kN * 4, 1), b(kN * 4);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

// The anchor loop: the top 16 bits of each word, no rounding.
void BM_PlainTopHalf(benchmark::State& s) {
  const auto in = singles();
  std::vector<uint16_t> out(kN);
  for (auto _ : s) {
    for (size_t i = 0; i < kN; ++i) out[i] = uint16_t(in[i] >> 16);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kN);
}

}  // namespace

BENCHMARK(BM_F32ToF16);
BENCHMARK(BM_F16ToF32);
BENCHMARK(BM_Memcpy);
BENCHMARK(BM_PlainTopHalf);
BENCHMARK_MAIN();
