// The fixed-point grid sample bodies (the DDR steps on 16- and 8-bit codes,
// the gathered VTCM steps, the 16-bit early exit) beside memcpy of the bytes
// each writes, from the same binary: output bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/resize/grid_sample.h"

namespace {

// 1 x 32 x 32 x D sampled at 1 x 32 x 32 points.
constexpr uint32_t kSide = 32;

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kSide) * kSide * s.range(0);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(32)->Arg(64);

template <class T, bool Early>
void BM_GridSample(benchmark::State& s) {
  const uint32_t D = uint32_t(s.range(0));
  using E = typename T::element_type;
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<T>({1, kSide, kSide, D}, 3);
  auto& grid = ts.make<T>({1, kSide, kSide, 2}, 5);
  auto& out = ts.make<T>({1, kSide, kSide, D}, 0);
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  auto& mode = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& ctl = ts.make<Int32Tensor>({1, 1, 1, 160}, 0);
  auto& coef = ts.make<Int32Tensor>({1, 1, 1, 18}, 0);
  *static_cast<float*>(align.raw_data()) = 0.0f;
  *static_cast<int32_t*>(mode.raw_data()) = 0;
  *static_cast<int32_t*>(pad.raw_data()) = 1;
  // Slope and intercept spreading the codes over the image.
  const int32_t k = sizeof(E) == 2 ? int32_t(kSide * 16384) : int32_t(kSide * 4194304);
  const int32_t w[4] = {k, int32_t(kSide) * 32768, k, int32_t(kSide) * 32768};
  std::memcpy(coef.raw_data(), w, sizeof w);
  // The spread controls of the gathered steps: lane j takes point j / D.
  std::vector<uint8_t> v(640);
  for (uint32_t j = 0; j < 32; ++j)
    for (uint32_t b = 0; b < 4; ++b) {
      v[4 * j + b] = uint8_t(4 * (j / D) + b);
      v[128 + 4 * j + b] = uint8_t((4 * ((32 + j) / D) + b) % 128);
    }
  for (uint32_t j = 0; j < 64; ++j)
    for (uint32_t b = 0; b < 2; ++b) v[256 + 2 * j + b] = uint8_t((2 * (j / D) + b) % 128);
  for (uint32_t j = 0; j < 32; ++j) {
    const int32_t a0 = int32_t((j % D) * sizeof(E)), a1 = int32_t(((32 + j) % D) * sizeof(E));
    std::memcpy(&v[384 + 4 * j], &a0, 4);
    std::memcpy(&v[512 + 4 * j], &a1, 4);
  }
  std::memcpy(ctl.raw_data(), v.data(), v.size());
  for (auto _ : s) {
    const int r = gridsample_shortd_impl<T, Early>(out, in, grid, align, mode, pad, ctl, coef);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kSide * kSide * D * int64_t(sizeof(E)));
}
BENCHMARK(BM_GridSample<QuantUint16Tensor, false>)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_GridSample<QuantUint16Tensor, true>)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_GridSample<QuantUint8Tensor, false>)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_GridSample<QuantUint16Tensor_TCM, false>)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_GridSample<QuantUint8Tensor_TCM, false>)->Arg(16)->Arg(32)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
