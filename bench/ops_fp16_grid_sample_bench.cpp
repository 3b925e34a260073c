// The float16 grid samplers (flat bilinear, two points per store, nearest,
// the VTCM gather form) and the fused deformable attention beside memcpy of
// the bytes each writes, from the same binary: output bytes per second
// against BM_Memcpy.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/bench_tensors.h"
#include "common/include/float16.h"
#include "engine/tensor/tensor_types.h"
#include "ops/resize/fp16_grid_sample.h"

namespace {

// 1 x 32 x 32 x D sampled at 1 x 32 x 32 points.
constexpr uint32_t kSide = 32;

void BM_Memcpy(benchmark::State& s) {
  // The argument is a depth, not a byte count, so each run matches a sampler run of the same
  // argument: depth 16 copies 32 * 32 * 16 * 2 = 32768 bytes.
  const size_t n = size_t(kSide) * kSide * s.range(0) * 2;
  std::vector<uint8_t> a(n, 1), b(n);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), n);
    benchmark::ClobberMemory();
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(n));
}
BENCHMARK(BM_Memcpy)->Arg(16)->Arg(32)->Arg(64);

// Compile-time selector for the sampler that BM_Fp16GridSample calls.
enum Body { kBilinear, kPairs, kNearest, kGather };

// One body serves the four samplers, so they share the same inputs and the same byte count. The
// `if constexpr` chain depends on K, so only the chosen sampler is instantiated for T and no
// selection is left inside the timed loop.
template <class T, Body K>
void BM_Fp16GridSample(benchmark::State& s) {
  const uint32_t D = uint32_t(s.range(0));
  zp_bench::Tensors ts(7, 13);
  auto& in = ts.make<T>({1, kSide, kSide, D}, 3);
  // Two halves per sample point, stored next to each other in the depth axis.
  auto& grid = ts.make<T>({1, kSide, kSide, 2}, 5);
  auto& out = ts.make<T>({1, kSide, kSide, D}, 0);
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  auto& mode = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& pad = ts.make<Int32Tensor>({1, 1, 1, 1}, 0);
  auto& lanes = ts.make<Int32Tensor>({1, 1, 1, 160}, 0);
  // 288 words are nine rows of 32, filled below with one constant per row.
  auto& consts = ts.make<Int32Tensor>({1, 1, 1, 288}, 0);
  *static_cast<float*>(align.raw_data()) = 0.0f;
  *static_cast<int32_t*>(pad.raw_data()) = 1;
  // Each value is repeated over the 32 words of its row. memcpy moves the float's bits into the
  // Int32 tensor; a plain assignment would convert, turning 1/32 and -0.5 into 0. The entries are
  // literals for a 32 x 32 image and do not follow kSide.
  const float v[9] = {32, 32, 0, 1.0f / 32, 1.0f / 32, 0, -0.5f, 16, 16};
  for (unsigned k = 0; k < 9; ++k)
    for (unsigned l = 0; l < 32; ++l) std::memcpy(static_cast<int32_t*>(consts.raw_data()) + 32 * k + l, &v[k], 4);
  // Finite image values, grid points spread over the image off the pixel centres.
  auto* ip = static_cast<uint16_t*>(in.raw_data());
  // The values run from 0 to 96 / 16 = 6 in steps of 1/16, which float16 holds exactly. Writing
  // through one pointer needs a flat tensor, so T cannot be a crouton type here.
  for (uint32_t i = 0; i < kSide * kSide * D; ++i) ip[i] = Float16(float(i % 97) / 16.0f).bits();
  auto* gp = static_cast<uint16_t*>(grid.raw_data());
  // The coordinates fall between -1.1 and 1.1, so some lie just outside [-1, 1]. For example, i =
  // 3 gives 1.131 - 1.1 = 0.031, and i = 6 wraps to 0.062 - 1.1 = -1.038.
  for (uint32_t i = 0; i < kSide * kSide * 2; ++i) gp[i] = Float16(std::fmod(float(i) * 0.377f, 2.2f) - 1.1f).bits();
  for (auto _ : s) {
    int r;
    if constexpr (K == kBilinear)
      r = gridsample_opt_impl_hf<T, T, T>(out, in, grid, align, mode, pad, lanes, consts);
    else if constexpr (K == kPairs)
      r = gridsample_opt_impl_hf_d16to32<T, T, T>(out, in, grid, align, mode, pad, lanes, consts);
    else if constexpr (K == kNearest)
      r = gridsample_nearest_idx_hf<T, T, T>(out, in, grid, align, pad, lanes, consts);
    else
      r = gridsample_shortd_hf_impl<T, T, T>(out, in, grid, align, mode, pad, lanes, consts);
    benchmark::DoNotOptimize(r);
  }
  // Output bytes only; grid and image reads are left out, which keeps the figure equal to what
  // BM_Memcpy copies at the same depth.
  s.SetBytesProcessed(int64_t(s.iterations()) * kSide * kSide * D * 2);
}
BENCHMARK(BM_Fp16GridSample<PlainFloat16Tensor, kBilinear>)->Arg(16)->Arg(32)->Arg(64);
BENCHMARK(BM_Fp16GridSample<PlainFloat16Tensor, kPairs>)->Arg(16)->Arg(32);
BENCHMARK(BM_Fp16GridSample<PlainFloat16Tensor, kNearest>)->Arg(16)->Arg(32)->Arg(64);
// The gather form is the one sampler run on the TCM tensor type. Its depths, like those above,
// each have a BM_Memcpy run; a new depth needs one there too.
BENCHMARK(BM_Fp16GridSample<PlainFloat16Tensor_TCM, kGather>)->Arg(16)->Arg(32)->Arg(64);

// 1 x 32 x 32 x 32 values, P = 4 points for each of 1024 queries.
void BM_Fp16DeformAttnSum(benchmark::State& s) {
  using Fe = PlainFloat16Tensor_TCM;
  // The argument is the number of points per query. Q is one query for each output position, 32 *
  // 32 = 1024.
  const uint32_t P = uint32_t(s.range(0)), Q = kSide * kSide, D = 32;
  zp_bench::Tensors ts(7, 13);
  auto& out = ts.make<Fe>({1, kSide, kSide, D}, 0);
  // Three halves for each point of each query: 12288 at P = 4 and 24576 at P = 8. The size has to
  // grow with P.
  auto& scratch = ts.make<Fe>({1, 1, 1, 3 * P * Q}, 0);
  auto& value = ts.make<Fe>({1, kSide, kSide, D}, 3);
  auto& loc = ts.make<Fe>({1, P, Q, 2}, 5);
  auto& wt = ts.make<Fe>({1, P, Q, 1}, 9);
  auto& align = ts.make<PlainFloatTensor>({1, 1, 1, 1}, 0);
  *static_cast<float*>(align.raw_data()) = 0.0f;
  auto* vp = static_cast<uint16_t*>(value.raw_data());
  for (uint32_t i = 0; i < kSide * kSide * D; ++i) vp[i] = Float16(float(i % 97) / 16.0f).bits();
  auto* lp = static_cast<uint16_t*>(loc.raw_data());
  for (uint32_t i = 0; i < P * Q * 2; ++i) lp[i] = Float16(std::fmod(float(i) * 0.377f, 2.2f) - 1.1f).bits();
  auto* wp = static_cast<uint16_t*>(wt.raw_data());
  // Weights cycle through 0, 1/8, up to 6/8, all exact in float16. They are not normalized to sum
  // to one over a query's points.
  for (uint32_t i = 0; i < P * Q; ++i) wp[i] = Float16(float(i % 7) / 8.0f).bits();
  for (auto _ : s) {
    const int r = fused_deform_attn_ci_impl_fp16<0>(out, scratch, value, loc, wt, align);
    benchmark::DoNotOptimize(r);
  }
  // The count does not depend on P: 1024 * 32 * 2 = 65536 bytes for both arguments, the same as
  // BM_Memcpy/32. The work of extra points therefore shows as a lower rate.
  s.SetBytesProcessed(int64_t(s.iterations()) * Q * D * 2);
}
BENCHMARK(BM_Fp16DeformAttnSum)->Arg(4)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
