// The bilinear slice bodies (8- and 16-bit tile paths on croutons, the float
// path, the fixed-factor x2 crouton kernel) beside memcpy of the bytes each
// writes, from the same binary: output bytes per second against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "engine/tensor/tensor_types.h"
#include "ops/resize/resize_bilinear_general.h"

template <class T>
int resize_bilinear_slice_special(T& out, T const& in, Int32Tensor const& h_params, Int32Tensor const& w_params);

namespace {

// x2 of 1 x 16 x 16 x 64 to 1 x 32 x 32 x 64.
constexpr uint32_t kIn = 16, kOut = 32, kDepth = 64;

Int32Tensor& record(zp_bench::Tensors& ts) {
  auto& t = ts.make<Int32Tensor>({1, 1, 1, 8}, 0);
  const int32_t w[8] = {0, int32_t(kOut), int32_t(0x80000000u), 0, 0, 0, int32_t(kIn), 0};
  std::memcpy(t.raw_data(), w, sizeof w);
  return t;
}

void BM_Memcpy(benchmark::State& s) {
  const size_t n = size_t(kOut) * kOut * kDepth * s.range(0);
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(1)->Arg(2);

template <class T, bool B8>
void BM_TilePath(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<T>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<T>({1, kOut, kOut, kDepth}, 0);
  auto& h = record(ts);
  auto& w = record(ts);
  for (auto _ : s) {
    const int r = B8 ? resize_bilinear_slice_qu8_impl(out, in, h, w, false, 0, 0)
                     : resize_bilinear_slice_qu16_impl(out, in, h, w, false, 0, 0);
    benchmark::DoNotOptimize(r);
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth * (B8 ? 1 : 2));
}
BENCHMARK(BM_TilePath<QUint8CroutonTensor, true>);
BENCHMARK(BM_TilePath<QUint16CroutonTensor, false>);

void BM_FloatPath(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<QUint8CroutonTensor>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<QUint8CroutonTensor>({1, kOut, kOut, kDepth}, 0);
  const int32_t b[8] = {1, 1, 0, 0, 0, 0, 1, 0};
  const int32_t hw[8] = {0, int32_t(kOut), int32_t(0x80000000u), 0, 0, 0, int32_t(kIn), 0};
  for (auto _ : s) benchmark::DoNotOptimize(resize_bilinear_general(out, in, b, hw, hw));
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_FloatPath);

void BM_FixedFactorX2(benchmark::State& s) {
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<QUint8CroutonTensor_TCM>({1, kIn, kIn, kDepth}, 3);
  auto& out = ts.make<QUint8CroutonTensor_TCM>({1, kOut, kOut, kDepth}, 0);
  auto& h = record(ts);
  auto& w = record(ts);
  for (auto _ : s) benchmark::DoNotOptimize(resize_bilinear_slice_special(out, in, h, w));
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_FixedFactorX2);

// The plain scalar loop of the x2 kernel's arithmetic over flat rows (the
// other anchor): asymmetric phases, weights 2 - j and j per axis, the edge
// as clamps, (v + 2) >> 2.
void BM_X2ScalarLoop(benchmark::State& s) {
  std::vector<uint8_t> in(size_t(kIn) * kIn * kDepth), out(size_t(kOut) * kOut * kDepth);
  for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 37 + 11);
  auto at = [&](uint32_t r, uint32_t c, uint32_t d) {
    return int32_t(in[(size_t(std::min(r, kIn - 1)) * kIn + std::min(c, kIn - 1)) * kDepth + d]);
  };
  for (auto _ : s) {
    for (uint32_t y = 0; y < kOut; ++y)
      for (uint32_t x = 0; x < kOut; ++x) {
        const uint32_t r = y / 2, c = x / 2;
        const int32_t by = int32_t(y % 2), bx = int32_t(x % 2), ay = 2 - by, ax = 2 - bx;
        for (uint32_t d = 0; d < kDepth; ++d) {
          const int32_t v = ay * (ax * at(r, c, d) + bx * at(r, c + 1, d)) + by * (ax * at(r + 1, c, d) + bx * at(r + 1, c + 1, d));
          out[(size_t(y) * kOut + x) * kDepth + d] = uint8_t(std::min((v + 2) >> 2, 255));
        }
      }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * kOut * kOut * kDepth);
}
BENCHMARK(BM_X2ScalarLoop);

}  // namespace

BENCHMARK_MAIN();
